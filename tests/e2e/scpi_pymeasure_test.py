#!/usr/bin/env python3
"""The PyMeasure instrument class (python/kvtool36/pymeasure_instrument.py)
through PyVISA's pure-Python backend against kvtool36 --simulate serve
--listen none --scpi: every property set, read back through the property and
through the plain SCPI query, and the frames it caused in the program's
--trace; values beyond the limits refused before anything is sent; readings,
calibrations, the DACs, and a module refusal raised rather than timed out.

Usage: scpi_pymeasure_test.py BUILD_DIR
"""
import importlib.util
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from scpi_test import PROGRAM, Serve, check, free_port  # noqa: E402
import scpi_test  # noqa: E402

SOURCE = os.path.join(HERE, "..", "..", "python", "kvtool36", "pymeasure_instrument.py")
found = importlib.util.spec_from_file_location("pymeasure_instrument", SOURCE)
pymeasure_instrument = importlib.util.module_from_spec(found)
found.loader.exec_module(pymeasure_instrument)
KV36 = pymeasure_instrument.KV36
KV36Error = pymeasure_instrument.KV36Error

CONVERSION = "TOKEN_GET_CONV"


def new_tokens(serve, before):
    return set(serve.tokens()[before:]) - {CONVERSION}


def settings(serve, module):
    # property, value, the plain query, its reply, a frame the change sends
    table = [
        ("channel", 3, "SENS:CHAN?", "3", "TOKEN_SET_CHANNEL"),
        ("control_code", 5, "SENS:CODE?", "5", "TOKEN_SET_CHANNEL"),
        ("gain", 8, "SENS:GAIN?", "8", "mode"),
        ("voltage_range", 0.3125, "SENS:GAIN?", "16", "mode"),
        ("polarity", "unipolar", "VOLT:RANG:POL?", "UNIP", "mode"),
        ("polarity", "bipolar", "VOLT:RANG:POL?", "BIP", "mode"),
        ("word_length", 16, "SENS:WORD?", "16", "mode"),
        ("word_length", 24, "SENS:WORD?", "24", "mode"),
        ("sample_rate", 100, "SENS:SRAT?", None, "mode"),
        ("averaging", 4, "SENS:AVER:COUN?", "4", "TOKEN_SET_AVERAGING"),
        ("filter", 1, "SENS:FILT?", "1", "TOKEN_SET_FILTER"),
        ("standby", True, "SENS:STAN?", "1", "mode"),
        ("standby", False, "SENS:STAN?", "0", "mode"),
        ("digital_output", 170, "SOUR:DIG?", "170", "TOKEN_SET_OUTPUT"),
        ("dac1_voltage", 1.5, "SOUR1:VOLT?", "1.5", "TOKEN_DAC_DATA"),
        ("dac2_voltage", 0.5, "SOUR2:VOLT?", "0.5", "TOKEN_DAC_DATA"),
        ("averaging", 1, "SENS:AVER:COUN?", "1", "TOKEN_SET_AVERAGING"),
        ("sample_rate", 1027, "SENS:SRAT?", None, "mode"),
    ]
    for name, value, query, reply, frame in table:
        before = len(serve.tokens())
        try:
            setattr(module, name, value)
            back = getattr(module, name)
            plain = module.ask(query)
        except Exception as error:  # a wrong command string ends up here
            check("%s = %r" % (name, value), False, error)
            continue
        sent = new_tokens(serve, before)
        if reply is None:
            ok = abs(back - value) < value * 0.01 and abs(float(plain) - value) < value * 0.01
        else:
            ok = back == value and plain == reply
        check("%s = %r reads back" % (name, value), ok, (back, plain))
        check("%s = %r sends its frame" % (name, value), frame in sent, sent)
    check("the digital inputs", 0 <= module.digital_inputs <= 255)
    check("the filters' labels", len(module.filter_labels) == 3, module.filter_labels)


def refusals(serve, module):
    # Beyond the limits of the command menu and the DAC dialogue: refused here.
    lowest, highest = module.dac_limits
    table = [("channel", 8), ("channel", -1), ("channel", 2.5), ("control_code", 16),
             ("gain", 3), ("gain", 256), ("voltage_range", 3.0), ("polarity", "bipolar "),
             ("word_length", 20), ("sample_rate", 9.9), ("sample_rate", 1028),
             ("averaging", 3), ("averaging", 65536), ("filter", 3), ("standby", 2),
             ("digital_output", 256), ("dac1_voltage", highest + 0.01),
             ("dac2_voltage", lowest - 0.01), ("dac3_voltage", 1.0)]
    module.ask("*OPC?")
    before = len(serve.tokens())
    for name, value in table:
        try:
            setattr(module, name, value)
            refused = False
        except ValueError:
            refused = True
        check("%s = %r is refused" % (name, value), refused)
    for count in (0, 50001):
        try:
            module.read(count)
            refused = False
        except ValueError:
            refused = True
        check("read(%d) is refused" % count, refused)
    module.ask("*OPC?")
    sent = new_tokens(serve, before)
    check("nothing went to the module for them", sent == set(), sent)
    check("and nothing waits in the error queue", module.ask("SYST:ERR:COUN?") == "0")


def readings(serve, module):
    check("a voltage", -5.0 <= module.voltage <= 5.0)
    values = module.read(100)
    check("read(100) gives 100 readings", len(values) == 100 and
          all(-5.0 <= v <= 5.0 for v in values), len(values))
    check("read(1) gives one", len(module.read(1)) == 1)
    module.standby = True
    try:
        module.voltage
        raised = None
    except KV36Error as error:
        raised = error.errors
    module.standby = False
    check("a reading in standby raises the program's refusal",
          raised is not None and raised[0][0] == -221, raised)
    check("readings again after standby", -5.0 <= module.voltage <= 5.0)


def calibrations(serve, module):
    for method, frame in [("calibrate_offset", "TOKEN_OFFSET_CAL"),
                          ("calibrate_fullscale", "TOKEN_FULL_SCALE_CAL"),
                          ("calibrate_system", "TOKEN_OFFSET_CAL")]:
        before = len(serve.tokens())
        getattr(module, method)()
        sent = new_tokens(serve, before)
        check(method + " reaches the module", frame in sent, sent)
    check("no system calibration is due after one", not module.calibration_due)
    check("the checksums agree", module.self_test())


def sleep_and_wake(serve, module):
    before = len(serve.tokens())
    module.sleep()
    check("asleep after sleep()", module.asleep)
    module.wake()
    check("awake after wake()", not module.asleep)
    check("sleep() and wake() reach the module",
          {"TOKEN_SLEEP", "TOKEN_SIGN_ON"} <= new_tokens(serve, before),
          new_tokens(serve, before))


def main():
    with tempfile.TemporaryDirectory() as work:
        port = free_port()
        serve = Serve(work, ["--listen", "none", "--scpi", "127.0.0.1:%d" % port])
        try:
            module = KV36("TCPIP::127.0.0.1::%d::SOCKET" % port, visa_library="@py")
            check("identity", module.id.split(",")[1] == "KV36" and module.firmware_version > 0,
                  module.id)
            check("the emulator's two DACs are found", module.dac_count == 2, module.dac_count)
            check("the DAC limits are the module's", module.dac_limits[0] < module.dac_limits[1],
                  module.dac_limits)
            sleep_and_wake(serve, module)
            settings(serve, module)
            refusals(serve, module)
            readings(serve, module)
            calibrations(serve, module)
            module.adapter.connection.close()
        finally:
            serve.stop()
    print("%d passed, %d failed" % (scpi_test.passed, scpi_test.failed))
    return 1 if scpi_test.failed else 0


if __name__ == "__main__":
    if not os.path.exists(PROGRAM):
        print("no program at " + PROGRAM)
        sys.exit(1)
    sys.exit(main())
