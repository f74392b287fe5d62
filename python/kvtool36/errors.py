"""The exceptions of kvtool36, named for what went wrong."""


class Error(Exception):
    """The base of every failure kvtool36 raises."""


class ExchangeFailure(Error):
    """An exchange with the module went wrong (a time-out, a wrong reply, a
    port that failed or vanished).

    ``message`` is the module's or the port's failure as the program words it,
    ``bytes_waiting`` the bytes that were waiting in the receive buffer when it
    happened, and ``advice`` what the operator can do (often empty). The next call on the Module signs the module on again.
    """

    def __init__(self, message: str, bytes_waiting: int = 0, advice: str = "") -> None:
        super().__init__(message)
        self.message = message
        self.bytes_waiting = bytes_waiting
        self.advice = advice

    def __str__(self) -> str:
        return self.message + (" (" + self.advice + ")" if self.advice else "")


class PortBusy(ExchangeFailure):
    """Another program, or another Module of this one, holds the serial port."""


class ValueRefused(Error, ValueError):
    """A value outside the limits the screens set; nothing was sent.

    ``message`` names the setting, its limits and the value; ``limits`` holds
    the limits alone ("a whole number from 0 to 7", "from 10 to 1027 Hz").
    """

    def __init__(self, message: str, limits: str = "") -> None:
        super().__init__(message)
        self.message = message
        self.limits = limits
