"""kvtool36: the KV36 analogue-to-digital converter module from Python.

The same protocol layer and limits as the kvtool36 program, as an object::

    import kvtool36

    with kvtool36.Module("/dev/ttyUSB0") as m:      # or kvtool36.simulate()
        m.channel = 3
        m.averaging = 16
        readings = m.read(1000)                    # a NumPy structured array
        print(readings["volts"].mean())

Classes and functions:

* ``Module(port, baud=9600, buffer=512)`` opens a serial line and signs the
  module on; every setting of the command menu is a property (``channel``,
  ``control_code``, ``gain``, ``polarity``, ``word_length``, ``sample_rate``,
  ``averaging``, ``filter``, ``standby``); ``read``, ``stream``, ``dac``,
  ``output``, ``inputs``, ``checksum``, ``calibrate``, ``sleep``, ``wake``;
  ``info``; ``to_dataframe``.
* ``simulate(...)`` gives a Module on the built-in emulator (``Emulator``).
* ``READING_DTYPE``: the readings' dtype (time, count, volts, channel).
* Exceptions: ``ExchangeFailure``, ``PortBusy``, ``ValueRefused`` (a
  ``ValueError``), all derived from ``kvtool36.Error``.
"""

from typing import Any, Iterator, NamedTuple, Optional, Tuple

from kvtool36.errors import Error, ExchangeFailure, PortBusy, ValueRefused
from kvtool36._kvtool36 import READING_DTYPE, Emulator, __version__
from kvtool36._kvtool36 import Module as _ModuleHandle

__all__ = [
    "Module", "simulate", "Emulator", "Info", "READING_DTYPE", "to_dataframe",
    "Error", "ExchangeFailure", "PortBusy", "ValueRefused", "__version__",
]


class Info(NamedTuple):
    """What ``Module.info`` tells: the program's version, the module's
    firmware version, the serial device, the baud rate and the receive
    buffer's size in bytes."""

    version: str
    firmware: int
    port: str
    baud: int
    buffer: int


class Module(_ModuleHandle):
    __doc__ = _ModuleHandle.__doc__

    @property
    def info(self) -> Info:
        """The program's version, the firmware version, the port and the baud rate."""
        return Info(**self._info())

    def stream(self, chunk: int = 100, chunks: Optional[int] = None) -> Iterator[Any]:
        """Yields arrays of ``chunk`` readings (READING_DTYPE) as they come,
        ``chunks`` of them or until the loop stops asking."""
        if chunk < 1:
            raise ValueError("the chunk must be 1 reading or more")
        taken = 0
        while chunks is None or taken < chunks:
            yield self.read(chunk)
            taken += 1

    def to_dataframe(self, n: Optional[int] = None, *, seconds: Optional[float] = None) -> Any:
        """``read(n)`` or ``read(seconds=...)`` as a pandas DataFrame indexed by
        time (pandas must be installed)."""
        return to_dataframe(self.read(n, seconds=seconds))

    def __repr__(self) -> str:
        if self.closed:
            return "<kvtool36.Module closed>"
        return "<kvtool36.Module on {} at {} baud>".format(self.info.port, self.info.baud)


def simulate(baud: int = 9600, buffer: int = 512, *, noise: Optional[float] = None,
             sine: Optional[Tuple[float, float]] = None, silent_after: Optional[int] = None,
             vanish_after: Optional[int] = None, never_wakes: bool = False, seed: int = 36,
             inputs: int = 0x5A, firmware: int = 12) -> Module:
    """A Module signed on to the built-in emulator (the one ``kvtool36
    --simulate`` runs), on a pseudo-terminal of its own; the options are
    ``Emulator``'s: ``noise`` in volts, a test ``sine`` (hz, volts) on
    channels 0 to 5, and the faults ``silent_after``, ``vanish_after`` (a
    number of exchanges) and ``never_wakes``. ``m.emulator`` is its record."""
    emulator = Emulator(noise=noise, sine=sine, silent_after=silent_after,
                        vanish_after=vanish_after, never_wakes=never_wakes, seed=seed,
                        inputs=inputs, firmware=firmware)
    return Module(emulator.device, baud, buffer, emulator)


def to_dataframe(readings: Any) -> Any:
    """An array of READING_DTYPE (or a scan's records) as a pandas DataFrame
    indexed by UTC time. Raises ImportError when pandas is not installed."""
    try:
        import pandas
    except ImportError as missing:
        raise ImportError("to_dataframe needs pandas (Debian: python3-pandas)") from missing
    frame = pandas.DataFrame(readings)
    frame["time"] = pandas.to_datetime(frame["time"], utc=True)
    return frame.set_index("time")
