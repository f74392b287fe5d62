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
  ``info``; ``to_dataframe``; ``scan(plan)`` with a ``ScanPlan``, which
  returns a ``ScanResult``.
* ``simulate(...)`` gives a Module on the built-in emulator (``Emulator``).
* ``READING_DTYPE``: the readings' dtype (time, count, volts, channel);
  ``SCAN_DTYPE``: a scan's values (time, scan, source, channel, control,
  count, volts).
* Exceptions: ``ExchangeFailure``, ``PortBusy``, ``ValueRefused`` (a
  ``ValueError``), all derived from ``kvtool36.Error``.
"""

import dataclasses
import numbers
from typing import Any, Callable, Iterator, Mapping, NamedTuple, Optional, Tuple

from kvtool36.errors import Error, ExchangeFailure, PortBusy, ValueRefused
from kvtool36._kvtool36 import READING_DTYPE, SCAN_DTYPE, Emulator, __version__
from kvtool36._kvtool36 import Module as _ModuleHandle

__all__ = [
    "Module", "simulate", "Emulator", "Info", "ScanPlan", "ScanProgress", "ScanResult",
    "READING_DTYPE", "SCAN_DTYPE", "to_dataframe", "Error", "ExchangeFailure", "PortBusy",
    "ValueRefused", "__version__",
]

SCAN_TYPES = ("single", "normal", "self-calibration")
SCAN_CHANNELS = 6


def _whole(what: str, value: Any, low: int, high: int) -> int:
    """``value`` as a whole number from ``low`` to ``high``, or ValueRefused."""
    limits = "a whole number from {} to {}".format(low, high)
    if (isinstance(value, bool) or not isinstance(value, numbers.Real) or value != int(value)
            or not low <= value <= high):
        raise ValueRefused("{} must be {}, not {!r}".format(what, limits, value), limits)
    return int(value)


def _pair(what: str, value: Any, first: Tuple[str, int],
          second: Tuple[str, int]) -> Tuple[int, int]:
    """``value`` as a pair of whole numbers, each from 0 to its highest."""
    try:
        a, b = value
    except (TypeError, ValueError):
        limits = "a pair ({}, {})".format(first[0], second[0])
        raise ValueRefused("{} must be {}, not {!r}".format(what, limits, value), limits) from None
    return (_whole("{}'s {}".format(what, first[0]), a, 0, first[1]),
            _whole("{}'s {}".format(what, second[0]), b, 0, second[1]))


@dataclasses.dataclass(frozen=True)
class ScanPlan:
    """A timed scan for ``Module.scan``, as the scanning screens set it up.

    ``type``: "normal" (each scan reads the scan channels' codes),
    "self-calibration" (the same, each scan after an offset and a full-scale
    calibration; gain 1 only) or "single" (one reading a scan, of input
    channel and control code ``single``). ``channels`` maps a scan channel
    (0 to 5) to the control codes it reads, ``(from, to)`` with 0 <= from <=
    to <= 15, or None for a channel that is skipped; the channels it does
    not name are skipped; None keeps the module's scan channels (a
    single-channel scan needs a scan channel with codes too). ``interval``
    is the time between scans in seconds, put on the module's clock grid
    (None: the module's); ``scans`` how many scans to take. Values outside
    these limits raise ValueRefused when the plan is made; the limits of the
    module in force (the interval's, the receive buffer's) when it is run.
    """

    type: str = "normal"
    channels: Optional[Mapping[int, Optional[Tuple[int, int]]]] = None
    single: Optional[Tuple[int, int]] = None
    interval: Optional[float] = None
    scans: int = 1

    def __post_init__(self) -> None:
        type, channels, single, interval = self.type, self.channels, self.single, self.interval
        if type not in SCAN_TYPES:
            raise ValueRefused("the scan type must be single, normal or self-calibration, not "
                               "{!r}".format(type), "single, normal or self-calibration")
        if channels is not None:
            if type == "single":
                raise ValueRefused("channels sets the scan channels of a normal or "
                                   "self-calibration scan; a single-channel scan takes single=",
                                   "a normal or self-calibration scan")
            try:
                items = list(channels.items())
            except AttributeError:
                raise ValueRefused("channels must map a scan channel to its codes, not "
                                   "{!r}".format(channels), "a mapping") from None
            checked = {}
            for channel, codes in items:
                number = _whole("the scan channel", channel, 0, SCAN_CHANNELS - 1)
                if codes is not None:
                    codes = _pair("scan channel {}".format(number), codes, ("from", 15),
                                  ("to", 15))
                    if codes[0] > codes[1]:
                        limits = "from <= to"
                        raise ValueRefused("scan channel {}'s codes must be {}, not {!r}".format(
                            number, limits, codes), limits)
                checked[number] = codes
            channels = checked
        if single is not None:
            if type != "single":
                raise ValueRefused("single sets the channel of a single-channel scan, and the "
                                   "scan type is " + type, "a single-channel scan")
            single = _pair("the single-channel scan", single, ("channel", 7), ("code", 15))
        if interval is not None:
            if (isinstance(interval, bool) or not isinstance(interval, numbers.Real)
                    or not interval > 0):
                raise ValueRefused("the interval must be a number of seconds above 0, not "
                                   "{!r}".format(interval), "seconds above 0")
            interval = float(interval)
        scans = _whole("the number of scans", self.scans, 1, 2**31 - 1)
        for name, value in (("channels", channels), ("single", single), ("interval", interval),
                            ("scans", scans)):
            object.__setattr__(self, name, value)


class ScanProgress(NamedTuple):
    """What a scan's ``progress`` callback is told: the scans read so far,
    the scans wanted, the scans waiting in the receive buffer (with a
    fraction) and the seconds since the scan began."""

    scans_read: int
    scans_wanted: int
    scans_waiting: float
    elapsed: float


class ScanResult(NamedTuple):
    """A scan's values and times.

    ``records``: one row of SCAN_DTYPE per value, in the order the module
    sent them: ``time`` (UTC, the time its scan began), ``scan`` (from 1),
    ``source`` ("scan", or "offset calibration" and "full-scale calibration"
    for a self-calibration scan's calibration readings), ``channel`` (the
    scan channel; the input channel of a single-channel scan; -1 for a
    calibration reading), ``control`` (the control code, -1 likewise),
    ``count`` and ``volts``. ``times``: the time each scan began
    (datetime64[ns], the start plus the interval times the scan's index).
    ``interval``: the interval in force, in seconds. ``outcome``:
    "complete", "cancelled", or the fault that ended it ("Buffer full",
    "Last scan was incomplete", "No end scan token", "Scan framing failure").
    """

    records: Any
    times: Any
    interval: float
    outcome: str

    @property
    def scans(self) -> int:
        """The number of scans read."""
        return len(self.times)


def _scan_result(taken: Any) -> ScanResult:
    records, times, interval, outcome = taken
    return ScanResult(records, times.view("datetime64[ns]"), interval, outcome)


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

    def scan(self, plan: ScanPlan, progress: Optional[Callable[[ScanProgress], Any]] = None,
             cancel: Any = None) -> ScanResult:
        """Runs a timed scan of ``plan`` and returns its values and times
        (a ScanResult) once the scans wanted are in.

        A plan the module cannot run with the settings in force (an interval
        outside this scan's limits, a receive buffer too small for a scan, a
        self-calibration scan at a gain other than 1) raises ValueRefused
        and sends nothing. ``progress`` is called with a ScanProgress after
        each scan that comes in, and about once a second while it waits.
        ``cancel``, a threading.Event (anything with ``is_set()``), cancels
        the scan once it is set; so does a ``progress`` that raises (the exception
        is raised again once the scan is read out), and Ctrl-C, which raises
        KeyboardInterrupt. A cancelled scan ends as Esc ends it on the scan
        table: the module stops at once and the whole scans it has taken
        are read; ``last_scan`` holds them when the scan ended in an
        exception. Python's lock is let go while the line is waited for.
        """
        if not isinstance(plan, ScanPlan):
            raise TypeError("scan() takes a ScanPlan, not {!r}".format(plan))
        channels = None
        if plan.channels is not None:
            channels = [plan.channels.get(channel) for channel in range(SCAN_CHANNELS)]
        told = None
        if progress is not None:
            def told(read: int, waiting: float, elapsed: float) -> None:
                progress(ScanProgress(read, plan.scans, waiting, elapsed))
        return _scan_result(self._scan(SCAN_TYPES.index(plan.type), channels, plan.single,
                                       plan.interval, plan.scans, told, cancel))

    @property
    def last_scan(self) -> Optional[ScanResult]:
        """The last scan's ScanResult, however it ended (None before any)."""
        taken = self._last_scan()
        return None if taken is None else _scan_result(taken)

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
    """An array of READING_DTYPE, or of SCAN_DTYPE (a ScanResult's
    ``records``), as a pandas DataFrame indexed by UTC time. Raises
    ImportError when pandas is not installed."""
    try:
        import pandas
    except ImportError as missing:
        raise ImportError("to_dataframe needs pandas (Debian: python3-pandas)") from missing
    frame = pandas.DataFrame(readings)
    frame["time"] = pandas.to_datetime(frame["time"], utc=True)
    return frame.set_index("time")
