"""Timed scans from Python against the built-in emulator: the values and their
scan times, the ways a scan is cancelled, and the plans that are refused."""

import os
import signal
import threading
import time

import numpy
import pytest

import kvtool36


def emulated_volts(channel, code):
    """What the emulator puts on scan channel `channel` at control code `code`."""
    return 0.5 * (channel + 1) + 0.01 * code


# plan, then each scan's values as (source, channel, control, volts or None)
SCANS = [
    ("normal", kvtool36.ScanPlan("normal", {0: (0, 1), 1: (2, 2)}, interval=1.5, scans=3),
     [("scan", 0, 0, emulated_volts(0, 0)), ("scan", 0, 1, emulated_volts(0, 1)),
      ("scan", 1, 2, emulated_volts(1, 2))]),
    ("self-calibration",
     kvtool36.ScanPlan("self-calibration", {2: (3, 3)}, interval=2, scans=2),
     [("offset calibration", -1, -1, None), ("full-scale calibration", -1, -1, None),
      ("scan", 2, 3, emulated_volts(2, 3))]),
    # One reading a scan, of input channel 2 at code 0 (1.5 V).
    ("single", kvtool36.ScanPlan("single", single=(2, 0), interval=1.5, scans=2),
     [("scan", 2, 0, 1.5)]),
]


@pytest.mark.parametrize("name, plan, values", SCANS, ids=[s[0] for s in SCANS])
def test_a_scan_returns_its_values_each_stamped_with_the_time_its_scan_began(module, name, plan,
                                                                             values):
    told = []
    result = module.scan(plan, progress=told.append)
    assert result.outcome == "complete"
    assert result.records.dtype == kvtool36.SCAN_DTYPE
    assert result.scans == plan.scans and len(result.records) == plan.scans * len(values)
    assert result.interval == pytest.approx(plan.interval, abs=0.001)
    for index, record in enumerate(result.records):
        number = index // len(values) + 1
        source, channel, control, volts = values[index % len(values)]
        assert (record["scan"], record["source"], record["channel"], record["control"]) == (
            number, source, channel, control)
        if volts is not None:
            assert float(record["volts"]) == pytest.approx(volts, abs=0.0005)
        assert record["time"] == result.times[number - 1]
    # Each scan begins one interval after the one before, to the nanosecond
    # of the interval in force.
    steps = numpy.diff(result.times).astype("int64")
    assert steps == pytest.approx(result.interval * 1e9, abs=1)
    began = numpy.datetime64(time.time_ns() - int(30e9), "ns")
    assert began < result.times[0]
    # Progress as the scans came, up to all of them.
    read = [p.scans_read for p in told]
    assert read == sorted(read) and read[-1] == plan.scans and read[0] < plan.scans
    assert all(p.scans_wanted == plan.scans for p in told)
    assert module.last_scan.outcome == "complete"
    # The module reads on after the scan.
    assert module.read(2).shape == (2,)
    assert module.emulator.record()["protocol_violations"] == 0


def cancel_by_event(module, plan):
    cancel = threading.Event()

    def progress(p):
        if p.scans_read >= 1:
            cancel.set()

    return module.scan(plan, progress=progress, cancel=cancel)


def cancel_by_raising(module, plan):
    def progress(p):
        if p.scans_read >= 1:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        module.scan(plan, progress=progress)
    return module.last_scan


def cancel_by_calling_the_module(module, plan):
    def progress(p):
        if p.scans_read >= 1:
            module.read(1)

    with pytest.raises(kvtool36.Error, match="busy"):
        module.scan(plan, progress=progress)
    return module.last_scan


def cancel_by_ctrl_c(module, plan):
    interrupted = []

    def progress(p):
        if p.scans_read >= 1 and not interrupted:
            interrupted.append(time.monotonic())
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()

    with pytest.raises(KeyboardInterrupt):
        module.scan(plan, progress=progress)
    # Read out and raised within the scan's read-out, not at its end.
    assert time.monotonic() - interrupted[0] < 3
    return module.last_scan


@pytest.mark.parametrize("cancel", [cancel_by_event, cancel_by_raising,
                                    cancel_by_calling_the_module, cancel_by_ctrl_c])
def test_a_cancelled_scan_stops_at_once_and_keeps_the_whole_scans_taken(module, cancel):
    plan = kvtool36.ScanPlan("normal", {0: (0, 1), 1: (2, 2)}, interval=1.5, scans=50)
    began = time.monotonic()
    result = cancel(module, plan)
    assert time.monotonic() - began < 20  # 50 scans would take 75 s
    assert result.outcome == "cancelled"
    assert 1 <= result.scans < 5
    assert len(result.records) == 3 * result.scans
    assert list(result.records["scan"]) == [n for n in range(1, result.scans + 1) for _ in "abc"]
    assert module.read(1).shape == (1,)
    module.checksum()
    assert module.emulator.record()["protocol_violations"] == 0


SIX_BY_SIXTEEN = {channel: (0, 15) for channel in range(6)}

# the plan's values, and the limits the refusal names
REFUSED_PLANS = [
    (dict(type="fast"), "single, normal or self-calibration"),
    (dict(channels={6: (0, 1)}), "a whole number from 0 to 5"),
    (dict(channels={0: (0, 16)}), "a whole number from 0 to 15"),
    (dict(channels={0: (3, 2)}), "from <= to"),
    (dict(channels={0: 5}), "a pair (from, to)"),
    (dict(type="single", channels={0: (0, 1)}), "a normal or self-calibration scan"),
    (dict(single=(1, 0)), "a single-channel scan"),
    (dict(type="single", single=(8, 0)), "a whole number from 0 to 7"),
    (dict(interval=0), "seconds above 0"),
    (dict(scans=0), "a whole number from 1 to"),
    (dict(scans=2.5), "a whole number from 1 to"),
]


@pytest.mark.parametrize("values, limits", REFUSED_PLANS)
def test_a_plan_outside_its_limits_is_refused_as_it_is_made(values, limits):
    with pytest.raises(kvtool36.ValueRefused) as refused:
        kvtool36.ScanPlan(**values)
    assert isinstance(refused.value, ValueError)
    assert limits in str(refused.value) and limits in refused.value.limits


# a setting first, the plan, what the refusal says and the limits it names
REFUSED_RUNS = [
    (None, kvtool36.ScanPlan(channels={0: (0, 2)}, interval=5000), "interval must be", "seconds"),
    (None, kvtool36.ScanPlan(channels={0: (0, 2)}, interval=0.01), "interval must be", "seconds"),
    (None, kvtool36.ScanPlan(channels={0: None}, interval=2), "no data points",
     "at least one scan channel"),
    # 96 readings of 3 bytes and the record's two, with the reserve of 100.
    (None, kvtool36.ScanPlan(channels=SIX_BY_SIXTEEN, interval=60), "Input buffer too small",
     "a receive buffer of at least 390 bytes"),
    (("gain", 8), kvtool36.ScanPlan("self-calibration", {0: (0, 1)}, interval=2),
     "needs gain 1", "gain 1"),
]


@pytest.mark.parametrize("setting, plan, says, limits", REFUSED_RUNS)
def test_a_plan_the_module_cannot_run_is_refused_and_nothing_is_sent(setting, plan, says,
                                                                     limits):
    with kvtool36.simulate(noise=0.0, buffer=300) as m:
        if setting:
            setattr(m, *setting)
        m.read(1)
        time.sleep(0.05)
        before = m.emulator.record()
        m.emulator.events()
        with pytest.raises(kvtool36.ValueRefused) as refused:
            m.scan(plan)
        assert says in str(refused.value) and limits in refused.value.limits
        assert m.emulator.record() == before
        assert m.emulator.events() == []
        assert m.last_scan is None


def test_scan_values_as_a_data_frame(module):
    pandas = pytest.importorskip("pandas")
    result = module.scan(kvtool36.ScanPlan("normal", {0: (0, 1)}, interval=1.5, scans=2))
    frame = kvtool36.to_dataframe(result.records)
    assert list(frame.columns) == ["scan", "source", "channel", "control", "count", "volts"]
    assert len(frame) == 4 and str(frame.index.tz) == "UTC"
    assert list(frame.index.unique()) == list(pandas.to_datetime(result.times, utc=True))
