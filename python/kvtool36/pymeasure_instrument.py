"""The KV36 module as a PyMeasure instrument, through `kvtool36 serve --scpi`.

    from kvtool36.pymeasure_instrument import KV36
    module = KV36("TCPIP::127.0.0.1::5025::SOCKET")
    module.gain = 8
    print(module.voltage, module.read(100))

Every setting is a property that sends the command the SCPI reference gives
for it and reads it back with its query. The validators hold the same limits
as the program's command menu and DAC dialogue, so a value the module would
refuse is refused here (ValueError) before anything is sent. After each
command the error queue is read: an error the program reports (a module
failure, a scan running, standby) raises KV36Error with its code and text.
"""

import logging

from pymeasure.instruments import Instrument
from pymeasure.instruments.validators import strict_discrete_set, strict_range

log = logging.getLogger(__name__)
log.addHandler(logging.NullHandler())

GAINS = [2**k for k in range(8)]
# The input range for each gain: 5 V full scale divided by the gain.
RANGES = [5.0 / gain for gain in GAINS]
AVERAGING_FACTORS = [2**k for k in range(16)]
HIGHEST_SAMPLE_COUNT = 50000
# The program serves at most this many DAC outputs (SOURce1..SOURce5).
HIGHEST_DAC_COUNT = 5


class KV36Error(Exception):
    """Errors the program put in the error queue: a list of (code, text)."""

    def __init__(self, errors):
        self.errors = errors
        super().__init__("; ".join("%d, %s" % error for error in errors))


def _whole(value, values):
    """A whole number in the set (3 and 3.0 alike, not 3.5 and not True)."""
    if isinstance(value, bool) or int(value) != value:
        raise ValueError("Value of %r is not a whole number" % (value,))
    return int(strict_discrete_set(value, values))


def _setting(get_command, set_command, docs, **kwargs):
    return Instrument.control(get_command, set_command, docs, check_set_errors=True, **kwargs)


def _dac_property(output):
    def fget(self):
        self._require_dac(output)
        return float(self.ask("SOURce%d:VOLTage?" % output))

    def fset(self, volts):
        self._require_dac(output)
        lowest, highest = self.dac_limits
        volts = strict_range(volts, (lowest, highest))
        self.write("SOURce%d:VOLTage %.9g" % (output, volts))
        self.check_errors()

    return property(fget, fset, doc="DAC output %d in volts, within dac_limits." % output)


class KV36(Instrument):
    """A KV36 analogue-to-digital converter module served by kvtool36.

    :param adapter: a VISA resource name such as TCPIP::HOST::5025::SOCKET,
        or a PyMeasure adapter
    :param kwargs: passed to the VISA adapter (visa_library="@py" for the
        pure-Python backend); the terminations default to LF, the time-out
        to 20 s
    """

    def __init__(self, adapter, name="KV36 module", **kwargs):
        if isinstance(adapter, str):
            kwargs.setdefault("read_termination", "\n")
            kwargs.setdefault("write_termination", "\n")
            kwargs.setdefault("timeout", 20000)
        super().__init__(adapter, name, includeSCPI=True, **kwargs)
        self._dac_count = None
        self._dac_limits = None

    channel = _setting(
        "SENSe:CHANnel?", "SENSe:CHANnel %d", "The input channel, 0 to 7.",
        validator=_whole, values=range(8), get_process=int)
    control_code = _setting(
        "SENSe:CODE?", "SENSe:CODE %d", "The channel's control code, 0 to 15.",
        validator=_whole, values=range(16), get_process=int)
    gain = _setting(
        "SENSe:GAIN?", "SENSe:GAIN %d", "The gain: 1, 2, 4 .. 128.",
        validator=_whole, values=GAINS, get_process=int)
    voltage_range = _setting(
        "SENSe:VOLTage:DC:RANGe?", "SENSe:VOLTage:DC:RANGe %.9g",
        "The input range in volts, 5 V over the gain: 5, 2.5 .. 0.0390625.",
        validator=strict_discrete_set, values=RANGES)
    polarity = _setting(
        "SENSe:VOLTage:DC:RANGe:POLarity?", "SENSe:VOLTage:DC:RANGe:POLarity %s",
        "'bipolar' or 'unipolar'; a change makes a system calibration due.",
        validator=strict_discrete_set, values={"bipolar": "BIP", "unipolar": "UNIP"},
        map_values=True)
    word_length = _setting(
        "SENSe:WORDlength?", "SENSe:WORDlength %d", "Bits a reading: 16 or 24.",
        validator=_whole, values=[16, 24], get_process=int)
    sample_rate = _setting(
        "SENSe:SRATe?", "SENSe:SRATe %.9g",
        "Readings a second, 10 to 1027 Hz; reads back the rate the module runs at.",
        validator=strict_range, values=(10.0, 1027.0))
    averaging = _setting(
        "SENSe:AVERage:COUNt?", "SENSe:AVERage:COUNt %d",
        "Conversions averaged a reading: 1, 2, 4 .. 32768.",
        validator=_whole, values=AVERAGING_FACTORS, get_process=int)
    filter = _setting(
        "SENSe:FILTer?", "SENSe:FILTer %d", "The filter's index, 0 to 2 (see filter_labels).",
        validator=_whole, values=range(3), get_process=int)
    standby = _setting(
        "SENSe:STANdby?", "SENSe:STANdby %d", "True while the module stands by.",
        validator=strict_discrete_set, values={True: 1, False: 0}, map_values=True)
    digital_output = _setting(
        "SOURce:DIGital?", "SOURce:DIGital %d",
        "The digital output code, 0 to 255 (read back once one was set).",
        validator=_whole, values=range(256), get_process=int)

    digital_inputs = Instrument.measurement(
        "SENSe:DIGital?", "The digital inputs, 0 to 255.", get_process=int)
    calibration_due = Instrument.measurement(
        "CALibration:DUE?", "True when a system calibration is due.",
        get_process=lambda v: bool(int(v)))
    asleep = Instrument.measurement(
        "SYSTem:SLEep?", "True while the module sleeps.", get_process=lambda v: bool(int(v)))

    dac1_voltage = _dac_property(1)
    dac2_voltage = _dac_property(2)
    dac3_voltage = _dac_property(3)
    dac4_voltage = _dac_property(4)
    dac5_voltage = _dac_property(5)

    @property
    def voltage(self):
        """One reading in volts with the settings in force (MEASure?)."""
        return float(self._checked_query("MEASure:VOLTage:DC?"))

    @property
    def filter_labels(self):
        """The module's names of its filters, by index."""
        return [label.strip('"') for label in self.ask("SENSe:FILTer:CATalog?").split(",")]

    @property
    def firmware_version(self):
        return float(self.id.split(",")[3])

    @property
    def dac_count(self):
        """The module's DAC outputs, asked once: SOURce<n> beyond them is an error."""
        if self._dac_count is None:
            count = 0
            for output in range(1, HIGHEST_DAC_COUNT + 1):
                # A query of an output that is not there answers nothing and
                # leaves -114 in the queue, read here in its place.
                self.write("SOURce%d:VOLTage? MIN" % output)
                reply = self.ask("SYSTem:ERRor?")
                if reply.startswith("-114"):
                    break
                self.read()
                count = output
            self._dac_count = count
        return self._dac_count

    @property
    def dac_limits(self):
        """The lowest and highest volts the DACs take, as (lowest, highest)."""
        if self._dac_limits is None:
            self._dac_limits = (float(self.ask("SOURce1:VOLTage? MIN")),
                                float(self.ask("SOURce1:VOLTage? MAX")))
        return self._dac_limits

    def _require_dac(self, output):
        if output > self.dac_count:
            raise ValueError("DAC output %d is not there: the module has %d"
                             % (output, self.dac_count))

    def read(self, count=None):
        """count readings in volts, one conversion after another (READ?).

        Without a count, reads a response as Instrument.read does.
        """
        if count is None:
            return super().read()
        count = _whole(count, range(1, HIGHEST_SAMPLE_COUNT + 1))
        self.write("SAMPle:COUNt %d" % count)
        self.check_errors()
        connection = getattr(self.adapter, "connection", None)
        saved = getattr(connection, "timeout", None)
        if saved is not None:
            # At the slowest rate a reading takes 0.1 s; a long READ? must not
            # time out while the module is still converting.
            connection.timeout = max(saved, 10000 + count * 200)
        try:
            reply = self._checked_query("READ?")
        finally:
            if saved is not None:
                connection.timeout = saved
        return [float(value) for value in reply.split(",")]

    def _checked_query(self, query):
        """The response to a query the module may refuse (in standby, while a
        scan runs): the error count asked in the same message answers even
        when the query does not, so a refusal raises and never times out."""
        reply = self.ask(query + ";:SYSTem:ERRor:COUNt?").strip()
        response, _, count = reply.rpartition(";")
        if not response or int(count) != 0:
            self.check_errors()
        if not response:
            raise KV36Error([(0, "no response to " + query)])
        return response

    def _calibrate(self, command):
        self.write(command)
        self.ask("*OPC?")
        self.check_errors()

    def calibrate_offset(self):
        self._calibrate("CALibration:OFFSet")

    def calibrate_fullscale(self):
        self._calibrate("CALibration:FULLscale")

    def calibrate_system(self):
        self._calibrate("CALibration:SYSTem")

    def self_test(self):
        """Compares checksums with the module: True when they agree; when they
        do not, KV36Error tells the module's answer."""
        passed = self.ask("*TST?").strip() == "0"
        if not passed:
            self.check_errors()
        return passed

    def sleep(self):
        self.write("SYSTem:SLEep")
        self.check_errors()

    def wake(self):
        self.write("SYSTem:WAKE")
        self.check_errors()

    def check_errors(self):
        """Reads the error queue empty; raises KV36Error when it held any."""
        errors = []
        while True:
            code, _, text = self.ask("SYSTem:ERRor?").strip().partition(",")
            if int(code) == 0:
                break
            errors.append((int(code), text.strip('"')))
            log.error("%s: %s, %s", self.name, code, text)
        if errors:
            raise KV36Error(errors)
        return errors
