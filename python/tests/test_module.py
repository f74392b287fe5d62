"""The Python package against the built-in emulator: every call and property,
the refusals, the arrays, the port, a module that stops answering, Ctrl-C."""

import datetime
import os
import signal
import subprocess
import sys
import termios
import threading
import time

import numpy
import pytest

import kvtool36


def test_sign_on_tells_the_line_and_the_firmware():
    with kvtool36.simulate(firmware=17, baud=4800, buffer=600) as m:
        assert m.info == kvtool36.Info(kvtool36.__version__, 17, m.emulator.device, 4800, 600)
        record = m.emulator.record()
        assert record["signed_on"] and record["baud"] == 4800
    assert m.closed


def module_holds(emulator, field, value, within=1.0):
    """The emulator's field once the frames still on the line have arrived."""
    deadline = time.monotonic() + within
    while emulator.record()[field] != value and time.monotonic() < deadline:
        time.sleep(0.005)
    return emulator.record()[field] == value


# property, value, what it reads back, the emulator's field and value
SETTINGS = [
    ("channel", 3, 3, "channel", 3),
    ("control_code", 5, 5, "control_code", 5),
    ("gain", 8, 8, "gain", 8),
    ("word_length", 16, 16, "word_length", 16),
    ("polarity", "unipolar", "unipolar", "polarity", "unipolar"),
    ("sample_rate", 10, 10.00064, "sample_rate", pytest.approx(10.00064, abs=1e-5)),
    ("sample_rate", 1027, 1027.961, "sample_rate", pytest.approx(1027.961, abs=1e-3)),
    ("averaging", 16, 16, "averaging", 16),
    ("filter", 1, 1, "filter", 1),
    ("standby", True, True, "standby", True),
]


@pytest.mark.parametrize("name, value, applied, field, in_module", SETTINGS)
def test_a_setting_reaches_the_module_and_reads_back_as_applied(module, name, value, applied,
                                                                field, in_module):
    setattr(module, name, value)
    assert getattr(module, name) == applied
    assert module_holds(module.emulator, field, in_module)


# the call, and the limits its refusal names
REFUSALS = [
    (lambda m: setattr(m, "channel", 8), "a whole number from 0 to 7"),
    (lambda m: setattr(m, "channel", 2.5), "a whole number from 0 to 7"),
    (lambda m: setattr(m, "control_code", 16), "a whole number from 0 to 15"),
    (lambda m: setattr(m, "gain", 3), "a power of two from 1 to 128"),
    (lambda m: setattr(m, "word_length", 20), "16 or 24 bits"),
    (lambda m: setattr(m, "polarity", "both"), "bipolar or unipolar"),
    (lambda m: setattr(m, "sample_rate", 9.9), "from 10 to 1027 Hz"),
    (lambda m: setattr(m, "sample_rate", 1028), "from 10 to 1027 Hz"),
    (lambda m: setattr(m, "averaging", 65536), "a power of two from 1 to 32768"),
    (lambda m: setattr(m, "filter", 3), "a whole number from 0 to 2"),
    (lambda m: m.dac(3, 1.0), "a whole number from 1 to 2"),
    (lambda m: m.dac(1, 10.5), "V"),
    (lambda m: m.dac(1, 0.0), "V"),
    (lambda m: m.output(256), "a whole number from 0 to 255"),
    (lambda m: m.output(1.5), "a whole number from 0 to 255"),
    (lambda m: m.calibrate("zero"), "offset, full-scale or system"),
]


@pytest.mark.parametrize("call, limits", REFUSALS)
def test_a_value_outside_its_limits_is_refused_and_nothing_is_sent(module, call, limits):
    before = module.emulator.record()
    module.emulator.events()
    with pytest.raises(kvtool36.ValueRefused) as refused:
        call(module)
    assert isinstance(refused.value, ValueError)
    assert limits in str(refused.value) and limits in refused.value.limits
    assert module.emulator.record() == before
    assert module.emulator.events() == []


def test_readings_come_as_a_structured_array_of_the_settings_in_force(module):
    module.channel = 2  # 1.5 V on the emulator's channel 2
    module.sample_rate = 1027
    start = numpy.datetime64(datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None))
    readings = module.read(25)
    assert readings.dtype == kvtool36.READING_DTYPE
    assert readings.dtype.names == ("time", "count", "volts", "channel")
    assert readings.dtype["time"] == numpy.dtype("datetime64[ns]")
    assert readings.shape == (25,) and readings.itemsize == 17 and readings.nbytes == 25 * 17
    assert (readings["channel"] == 2).all()
    assert readings["volts"] == pytest.approx(1.5, abs=1e-5)
    # Counts of a bipolar 24-bit word: 1.5 V over 10 V above mid-scale.
    assert readings["count"] == pytest.approx(8388608 + 1.5 / 10 * 16777216, abs=2)
    times = readings["time"]
    assert (numpy.diff(times) > numpy.timedelta64(0, "ns")).all()
    assert start - numpy.timedelta64(1, "s") <= times[0] <= start + numpy.timedelta64(30, "s")


def test_readings_for_seconds_and_as_a_stream(module):
    module.sample_rate = 1027
    module.read(1)  # the sign-on's calibration
    began = time.monotonic()
    timed = module.read(seconds=0.3)
    assert 0.3 <= time.monotonic() - began < 0.6
    assert timed.dtype == kvtool36.READING_DTYPE and 10 < len(timed) < 100
    assert module.read(0).shape == (0,)
    chunks = list(module.stream(chunk=4, chunks=3))
    assert [c.shape for c in chunks] == [(4,)] * 3
    assert chunks[0]["time"][-1] < chunks[1]["time"][0]
    with pytest.raises(TypeError):
        module.read(3, seconds=1)


def test_readings_as_a_data_frame(module):
    pandas = pytest.importorskip("pandas")
    frame = module.to_dataframe(3)
    assert list(frame.columns) == ["count", "volts", "channel"] and len(frame) == 3
    assert isinstance(frame.index, pandas.DatetimeIndex) and str(frame.index.tz) == "UTC"


def test_outputs_inputs_checksum_calibrations_sleep_and_wake():
    with kvtool36.simulate(noise=0.0, inputs=0x3C) as m:
        assert m.dac(1, 2.5) == pytest.approx(2.5, abs=1e-3)
        assert m.emulator.dac_count(4) is not None
        assert m.output(170) == 170 and module_holds(m.emulator, "output", 170)
        assert m.inputs() == 0x3C
        m.read(2)
        assert 0 <= m.checksum() <= 255
        assert [m.calibrate(kind) for kind in ("offset", "full-scale", "system")] == [1, 1, 2]
        m.sleep()
        assert m.asleep and m.emulator.record()["asleep"]
        m.wake()
        assert not m.asleep and m.emulator.record()["signed_on"]
        assert m.read(1).shape == (1,)
        assert m.emulator.record()["protocol_violations"] == 0


def test_a_held_port_is_refused_at_once_and_close_gives_it_back_as_it_was():
    emulator = kvtool36.Emulator()
    fd = os.open(emulator.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    before = termios.tcgetattr(fd)
    m = kvtool36.Module(emulator.device, emulator=emulator)
    assert termios.tcgetattr(fd) != before  # raw, 9600 baud while held
    began = time.monotonic()
    with pytest.raises(kvtool36.PortBusy) as busy:
        kvtool36.Module(emulator.device, emulator=emulator)
    assert time.monotonic() - began < 0.5
    assert "in use" in busy.value.message and busy.value.advice
    assert isinstance(busy.value, kvtool36.ExchangeFailure)
    m.close()
    assert termios.tcgetattr(fd) == before
    os.close(fd)
    with pytest.raises(kvtool36.Error, match="closed"):
        m.read(1)
    with kvtool36.Module(emulator.device, emulator=emulator) as again:
        assert again.read(1).shape == (1,)


def test_a_module_that_stops_answering_raises_exchange_failure(module):
    module.read(1)
    module.emulator.fall_silent()
    began = time.monotonic()
    with pytest.raises(kvtool36.ExchangeFailure) as failure:
        module.read(1)
    assert "time-out" in failure.value.message
    assert isinstance(failure.value.bytes_waiting, int)
    assert time.monotonic() - began < 5


def test_a_vanished_line_raises_exchange_failure():
    with kvtool36.simulate(vanish_after=30) as m:  # 22 sign on, 5 calibrate
        with pytest.raises(kvtool36.ExchangeFailure):
            m.read(50)


def interrupt_after(seconds):
    sent = []

    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(seconds, send)
    timer.start()
    return timer, sent


def test_ctrl_c_in_a_reading_raises_keyboard_interrupt_at_once_and_the_module_goes_on(module):
    module.sample_rate = 10
    module.averaging = 64  # 6.4 s a reading
    module.calibrate("system")
    timer, sent = interrupt_after(0.5)
    with pytest.raises(KeyboardInterrupt):
        module.read(1)
    raised = time.monotonic()
    timer.join()
    assert raised - sent[0] < 0.1
    module.averaging = 1
    assert module.averaging == 1 and module.sample_rate == 10.00064
    assert module.read(3).shape == (3,)
    module.checksum()
    assert module.emulator.record()["protocol_violations"] == 0


def test_the_lock_is_let_go_while_the_line_is_waited_for(module):
    module.sample_rate = 100
    module.read(1)
    counted = 0
    reader = threading.Thread(target=module.read, kwargs={"seconds": 0.5})
    reader.start()
    time.sleep(0.01)
    while reader.is_alive():
        counted += 1
    reader.join()
    assert counted > 10000


def test_the_example_script_runs(tmp_path):
    example = os.path.join(os.path.dirname(__file__), "..", "examples", "read_readings.py")
    result = subprocess.run([sys.executable, os.path.abspath(example)], capture_output=True, text=True, cwd=tmp_path,
                            timeout=60, env=dict(os.environ, MPLBACKEND="Agg",
                                     PYTHONPATH=os.path.dirname(os.path.dirname(kvtool36.__file__))))
    assert result.returncode == 0, result.stderr
    assert "mean" in result.stdout and "V" in result.stdout
