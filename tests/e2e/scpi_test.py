#!/usr/bin/env python3
"""kvtool36 --simulate serve --scpi through PyVISA (TCPIP::127.0.0.1::PORT::SOCKET):
identity, readings, every setting set and read back, refusals in the error
queue with no frame on the line (the program's --trace), *OPC? after a
calibration, a scan, two clients at once, a client that stops reading, and
the allow-list (127.0.0.2 refused, 127.0.0.1 let in).

Usage: scpi_test.py BUILD_DIR
"""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pyvisa

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
PROGRAM = os.path.join(BUILD, "kvtool36")

passed = 0
failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("ok: " + name)
    else:
        failed += 1
        print("FAIL: " + name + (": " + repr(detail) if detail else ""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Serve:
    """kvtool36 --simulate --trace FILE serve ARGUMENTS, until its SCPI line."""

    def __init__(self, work, arguments):
        self.trace = os.path.join(work, "trace.txt")
        self.err = open(os.path.join(work, "stderr.txt"), "w+")
        self.process = subprocess.Popen(
            [PROGRAM, "--simulate", "--trace", self.trace, "serve"] + arguments,
            stdout=subprocess.PIPE, stderr=self.err, text=True, cwd=work)
        self.first = self.process.stdout.readline()

    def stderr(self):
        self.err.flush()
        with open(self.err.name) as f:
            return f.read()

    def tokens(self):
        """The tokens the program has sent, in order."""
        with open(self.trace) as f:
            return [line.split()[6] for line in f
                    if " sent " in line and len(line.split()) > 6]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.err.close()


def open_instrument(manager, port, timeout_ms=20000):
    resource = manager.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % port,
                                     read_termination="\n", write_termination="\n")
    resource.timeout = timeout_ms
    return resource


def errors(instrument):
    found = []
    while True:
        reply = instrument.query("SYST:ERR?")
        if reply.startswith("0,"):
            return found
        found.append(reply)


def settings_round_trip(instrument):
    # Each setting as the command menu takes it, and its query.
    table = [
        ("SENS:CHAN 3", "SENS:CHAN?", "3"),
        ("CODE 5", "CODE?", "5"),
        ("GAIN 8", "GAIN?", "8"),
        ("VOLT:DC:RANG 2.5", "VOLT:RANG?", "2.5"),
        ("VOLT:RANG:POL UNIP", "VOLT:RANG:POL?", "UNIP"),
        ("VOLT:RANG:POL BIP", "VOLT:RANG:POL?", "BIP"),
        ("WORD 16", "WORD?", "16"),
        ("WORD 24", "WORD?", "24"),
        ("SRAT 100", "SRAT?", None),
        ("AVER:COUN 4", "AVER:COUN?", "4"),
        ("FILT 1", "FILT?", "1"),
        ("STAN ON", "STAN?", "1"),
        ("STAN OFF", "STAN?", "0"),
        ("SOUR:DIG 170", "SOUR:DIG?", "170"),
        ("SOUR1:VOLT 1.5", "SOUR1:VOLT?", "1.5"),
        ("SOUR2:VOLT 0.5", "SOUR2:VOLT?", "0.5"),
        ("SYST:SLE", "SYST:SLE?", "1"),
        ("SYST:WAKE", "SYST:SLE?", "0"),
        ("AVER:COUN 1", "AVER:COUN?", "1"),
        ("SENS:CHAN 0;CODE 0;:GAIN 1;:SRAT 1027", "CHAN?;CODE?;:GAIN?", "0;0;1"),
    ]
    for command, query, expected in table:
        instrument.write(command)
        got = instrument.query(query)
        if expected is None:
            check(command + " reads back", abs(float(got) - 100.0) < 0.5, got)
        else:
            check(command + " reads back", got == expected, got)
    left = errors(instrument)
    check("no errors from the settings", left == [], left)
    check("the filters are listed", instrument.query("FILT:CAT?").count('"') == 6)
    check("the digital inputs are read", instrument.query("SENS:DIG?").isdigit())


def message_during_the_sleep(instrument):
    # A message that comes while the sleep's own exchange is still under way
    # is answered, also at the fastest rate, where readings fill every gap.
    instrument.write("SRAT 1027")
    instrument.query("SRAT?")
    instrument.write("SYST:SLE")
    time.sleep(0.2)
    instrument.timeout = 3000
    try:
        answer = instrument.query("SYST:ERR?")
    except pyvisa.errors.VisaIOError as error:
        answer = "no answer: %s" % error
    instrument.timeout = 20000
    check("a query during the sleep's exchange is answered", answer.startswith("0,"), answer)
    instrument.write("SYST:WAKE")
    check("and the module wakes after it", instrument.query("SYST:SLE?") == "0")


def refusals(serve, instrument):
    instrument.query("*OPC?")
    before = len(serve.tokens())
    table = ["SENS:CHAN 9", "CODE 16", "GAIN 3", "SRAT 5000", "AVER:COUN 3", "WORD 20",
             "FILT 5", "SOUR:DIG 300", "SOUR1:VOLT 99", "VOLT:RANG 7"]
    for command in table:
        instrument.write(command)
        reply = errors(instrument)
        check(command + " is refused with its limits",
              len(reply) == 1 and reply[0].startswith('-222,"Data out of range; ') and
              re.search(r"\d", reply[0].split(";", 1)[1]) is not None, reply)
    instrument.query("*OPC?")
    sent = set(serve.tokens()[before:])
    check("nothing but conversions went to the module for the refusals",
          sent <= {"TOKEN_GET_CONV"}, sent)
    instrument.write("BOGUS:NODE 1;*IDN")
    check("an unknown header is -113", errors(instrument)[:1] == ['-113,"Undefined header; BOGUS:NODE"'])


def scan(instrument):
    instrument.write("ROUT:SCAN (@100:101,200);:ROUT:SCAN:COUN 2;INT 1000000;STAR")
    refusal = errors(instrument)
    limits = re.search(r"from ([0-9.e+]+) to", refusal[0] if refusal else "")
    check("an interval beyond the scan's limits is refused with them", limits is not None, refusal)
    # The limits are told to four digits: a little above the lowest.
    interval = float(limits.group(1)) * 1.01 if limits else 2.0
    instrument.write("ROUT:SCAN:INT %g;STAR" % interval)
    started = errors(instrument)
    check("the scan starts", started == [], started)
    instrument.timeout = 120000
    check("*OPC? waits for the scan", instrument.query("*OPC?") == "1")
    instrument.timeout = 20000
    outcome = instrument.query("ROUT:SCAN:OUTC?")
    check("the scan ran whole", outcome == '"complete",2', outcome)
    values = instrument.query_ascii_values("ROUT:SCAN:DATA?")
    check("its records: scan, channel, code and volts for 3 points twice",
          len(values) == 24 and values[0:3] == [1, 1, 0] and values[8:11] == [1, 2, 0], values)
    check("readings again after the scan", -5 <= float(instrument.query("MEAS?")) <= 5)


def two_clients(manager, port):
    first = open_instrument(manager, port)
    second = open_instrument(manager, port)
    first.write("SAMP:COUN 300")
    second.write("SAMP:COUN 200")
    results = {}

    def read(name, instrument):
        results[name] = instrument.query_ascii_values("READ?")

    threads = [threading.Thread(target=read, args=("first", first)),
               threading.Thread(target=read, args=("second", second))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    check("two clients read at once, each its own count",
          len(results.get("first", [])) == 300 and len(results.get("second", [])) == 200,
          {k: len(v) for k, v in results.items()})
    first.write("FOO")
    check("each client has its own error queue",
          second.query("SYST:ERR:COUN?") == "0" and first.query("SYST:ERR:COUN?") == "1")
    first.close()
    second.close()


def stalled_client(serve, manager, port):
    stalled = socket.create_connection(("127.0.0.1", port))
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stop = threading.Event()

    def flood():
        message = b"ROUT:SCAN:DATA?;:SAMP:COUN 2;:READ?\n" * 100
        stalled.settimeout(0.5)
        while not stop.is_set():
            try:
                stalled.send(message)
            except socket.timeout:
                continue
            except OSError:
                return

    thread = threading.Thread(target=flood)
    thread.start()
    other = open_instrument(manager, port)
    slowest = 0.0
    deadline = time.monotonic() + 40
    dropped = False
    while time.monotonic() < deadline and not dropped:
        started = time.monotonic()
        other.query("*IDN?")
        slowest = max(slowest, time.monotonic() - started)
        dropped = "stopped reading" in serve.stderr()
        time.sleep(0.2)
    stop.set()
    thread.join(5)
    stalled.close()
    check("a client that stops reading is dropped and reported", dropped, serve.stderr()[-300:])
    check("the others are answered meanwhile (slowest %.2f s)" % slowest, slowest < 5.0, slowest)
    check("the line goes on after the drop", -5 <= float(other.query("MEAS?")) <= 5)
    other.close()


def main():
    manager = pyvisa.ResourceManager("@py")
    with tempfile.TemporaryDirectory() as work:
        port = free_port()
        serve = Serve(work, ["--listen", "none", "--scpi", "127.0.0.1:%d" % port])
        check("serve tells where SCPI listens", serve.first.strip().endswith(":%d" % port),
              serve.first)
        try:
            instrument = open_instrument(manager, port)
            fields = instrument.query("*IDN?").split(",")
            check("identity: maker, KV36, the port, the firmware",
                  len(fields) == 4 and fields[1] == "KV36" and fields[2] == "COM1:" and
                  float(fields[3]) > 0, fields)
            check("SCPI version", instrument.query("SYST:VERS?") == "1999.0")
            volts = float(instrument.query("MEAS:VOLT:DC?"))
            check("a measurement in volts", -5.0 <= volts <= 5.0, volts)
            instrument.write("SRAT 1027;:SAMP:COUN 100")
            values = instrument.query_ascii_values("READ?")
            check("READ? gives 100 values", len(values) == 100 and
                  all(-5 <= v <= 5 for v in values), len(values))
            instrument.write("FORM REAL,64")
            block = instrument.query_binary_values("READ?", datatype="d", is_big_endian=True)
            check("READ? in REAL,64 gives a block of 100 doubles", len(block) == 100, len(block))
            instrument.write("FORM ASC;:SAMP:COUN 1")
            points = int(instrument.query("DATA:POIN?"))
            drained = instrument.query_ascii_values("DATA:REM? %d" % points)
            check("the readings since the last query are drained",
                  points >= 200 and len(drained) == points, points)
            settings_round_trip(instrument)
            message_during_the_sleep(instrument)
            refusals(serve, instrument)
            before = len(serve.tokens())
            check("*OPC? after a calibration", instrument.query("CAL:OFFS;*OPC?") == "1")
            check("*CAL? runs the system calibration", instrument.query("*CAL?") == "0")
            check("the calibrations reached the module",
                  len(set(serve.tokens()[before:]) - {"TOKEN_GET_CONV"}) > 0)
            check("*TST? agrees with the module", instrument.query("*TST?") == "0")
            check("*ESR? holds the command error", int(instrument.query("*ESR?")) & 32 == 32)
            scan(instrument)
            instrument.close()
            two_clients(manager, port)
            stalled_client(serve, manager, port)
        finally:
            serve.stop()

        # Off loopback the allow-list is needed; given, only its addresses get in.
        refused = subprocess.run([PROGRAM, "--simulate", "serve", "--listen", "none", "--scpi",
                                  "0.0.0.0:%d" % free_port()],
                                 capture_output=True, text=True, timeout=30, cwd=work)
        check("off loopback without --scpi-allow it will not start",
              refused.returncode != 0 and "--scpi-allow" in refused.stderr, refused.stderr)
        port = free_port()
        serve = Serve(work, ["--listen", "none", "--scpi", "127.0.0.1:%d" % port,
                             "--scpi-allow", "127.0.0.1/32"])
        try:
            outsider = socket.socket()
            outsider.bind(("127.0.0.2", 0))
            outsider.settimeout(10)
            outsider.connect(("127.0.0.1", port))
            outsider.sendall(b"*IDN?\n")
            try:
                answer = outsider.recv(100)
            except OSError:
                answer = b""
            outsider.close()
            check("127.0.0.2 is refused", answer == b"", answer)
            time.sleep(0.3)
            check("the refusal is reported", "127.0.0.2 refused" in serve.stderr(), serve.stderr())
            instrument = open_instrument(manager, port)
            check("127.0.0.1 is let in", instrument.query("*IDN?").split(",")[1] == "KV36")
            instrument.close()
        finally:
            serve.stop()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
