#!/usr/bin/env python3
"""kvtool36 serve as a process: every refusal at start ends it at once with
its status and before the address is printed; SIGINT and SIGTERM end it
within three seconds with 128 + the signal in every state (signing on,
reading, a long conversion, a scan, the module lost); the rows of a scan run
carry the times their scans began.

Usage: serve_test.py BUILD_DIR
"""
import csv
import datetime
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import e2e_checks
from e2e_checks import check, free_port, http, wait_for

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
PROGRAM = os.path.join(BUILD, "kvtool36")
SIMULATOR = os.path.join(BUILD, "kv36sim")

def state(address):
    return json.loads(http("GET", address + "/api/state")[1])


def serve(arguments, work, port):
    """kvtool36 ARGUMENTS serve --listen 127.0.0.1:PORT, its first line read."""
    process = subprocess.Popen([PROGRAM] + arguments[:-1] + ["serve", "--listen",
                                                             "127.0.0.1:%d" % port]
                               + arguments[-1], cwd=work, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    return process


def ended_within(process, seconds):
    try:
        process.wait(seconds)
        return True
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return False


def test_refusals_at_start(work):
    port = free_port()
    token = os.path.join(work, "token")
    with open(token, "w") as f:
        f.write("0123456789abcdef0123456789abcdef\n")
    os.chmod(token, 0o644)
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    held = holder.getsockname()[1]
    cases = [
        ("a configuration that does not exist", ["--simulate", "--config", "missing.cfg", []],
         port, 2, "missing.cfg"),
        ("a token file others can read", ["--simulate", ["--token-file", token]], port, 2,
         "permissions 0644"),
        ("an unknown option", ["--simulate", ["--colour"]], port, 2, "--colour"),
        ("a port another program holds", ["--simulate", []], held, 1, "cannot listen"),
    ]
    for what, arguments, on, status, reason in cases:
        for _ in range(3):  # half the runs hung once: more than one run each
            started = time.monotonic()
            process = serve(arguments, work, on)
            ended = ended_within(process, 1.0)
            seconds = time.monotonic() - started
            out, err = process.communicate()
            check("%s: ends with %d within a second" % (what, status),
                  ended and process.returncode == status,
                  "status %s after %.2f s" % (process.returncode, seconds))
            check("%s: says why, and prints no address" % what,
                  reason in err and "open http" not in out, (out, err))
    holder.close()


def test_address_printed_once_listening(work):
    port = free_port()
    process = serve(["--simulate", []], work, port)
    try:
        line = process.stdout.readline()
        check("the address is printed", line.startswith("kvtool36 serve: open http://127.0.0.1:%d/"
                                                        % port), line)
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
            check("and the server answers at once", s.recv(12).startswith(b"HTTP/1.1 200"))
    finally:
        process.terminate()
        ended_within(process, 3)


def scan_rows_done(address):
    scan = state(address)["scan"]
    return not scan["running"] and scan.get("last", {}).get("outcome") == "complete"


def test_signals_in_every_state(work):
    def simulated():
        return ["--simulate", []], None

    def silent_module():
        simulator = subprocess.Popen([SIMULATOR, "--silent"], stdout=subprocess.PIPE, text=True)
        return ["--com1", simulator.stdout.readline().strip(), []], simulator

    def emulator():
        simulator = subprocess.Popen([SIMULATOR], stdout=subprocess.PIPE, text=True)
        return ["--com1", simulator.stdout.readline().strip(), []], simulator

    def signed_on(address):
        return wait_for("sign-on", lambda: state(address)["connection"] == "signed on"
                        and state(address)["latest"] > 0, 60)

    def reading(address, simulator):
        return signed_on(address)

    def signing_on(address, simulator):
        time.sleep(1.5)
        return state(address)["connection"] == "signing on"

    def long_conversion(address, simulator):
        if not signed_on(address):
            return False
        status, _ = http("POST", address + "/api/settings", {"averaging": 32768})
        time.sleep(1.0)
        return status == 200

    def scanning(address, simulator):
        if not signed_on(address):
            return False
        status, _ = http("POST", address + "/api/scan",
                         {"channels": [[0, 3]], "interval": 5, "scans": 100})
        return status == 200 and wait_for("the scan", lambda: state(address)["scan"]["running"])

    def module_lost(address, simulator):
        if not signed_on(address):
            return False
        simulator.terminate()
        simulator.wait()
        return wait_for("module lost", lambda: state(address)["connection"] == "module lost")

    states = [("signing on", silent_module, signing_on), ("reading", simulated, reading),
              ("a long conversion", simulated, long_conversion), ("a scan", simulated, scanning),
              ("the module lost", emulator, module_lost)]
    for name, line, reach in states:
        for number in (signal.SIGINT, signal.SIGTERM):
            arguments, simulator = line()
            port = free_port()
            process = serve(arguments, work, port)
            try:
                process.stdout.readline()
                address = "http://127.0.0.1:%d" % port
                reached = reach(address, simulator)
                check("%s reached" % name, reached)
                started = time.monotonic()
                process.send_signal(number)
                ended = ended_within(process, 3.0)
                check("%s: %s ends it within 3 s with %d" % (name, number.name, 128 + number),
                      ended and process.returncode == 128 + number,
                      "status %s after %.2f s" % (process.returncode, time.monotonic() - started))
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
                process.stdout.close()
                process.stderr.close()
                if simulator and simulator.poll() is None:
                    simulator.terminate()
                    simulator.wait()


def test_scan_rows_carry_the_time_their_scan_began(work):
    port = free_port()
    process = serve(["--simulate", []], work, port)
    address = "http://127.0.0.1:%d" % port
    try:
        process.stdout.readline()
        wait_for("sign-on", lambda: state(address)["latest"] > 0, 60)
        interval = 2.0
        before = time.time()
        status, _ = http("POST", address + "/api/scan",
                         {"channels": [[0, 1]], "interval": interval, "scans": 3})
        after = time.time()
        check("the scan starts", status == 200, status)
        wait_for("the scan's end", lambda: scan_rows_done(address), 60)
        rows = json.loads(http("GET", address + "/api/scan?since=0")[1])["rows"]
        check("two rows for each of three scans", len(rows) == 6, rows)
        times = {}
        for row in rows:
            times.setdefault(row["scan"], []).append(
                datetime.datetime.fromisoformat(row["time"]).timestamp())
        first = times.get(1, [0])[0]
        check("the first scan's rows carry the time the scan started",
              before - 0.2 <= first <= after + 0.2,
              "%.3f not within %.3f .. %.3f" % (first, before, after))
        for number, stamps in sorted(times.items()):
            check("scan %d's rows: %g s after the first" % (number, (number - 1) * interval),
                  all(abs(t - first - (number - 1) * interval) < 0.002 for t in stamps),
                  [t - first for t in stamps])
    finally:
        process.terminate()
        ended_within(process, 3)


def test_applied_actions_are_rows_of_the_log(work):
    port = free_port()
    log = os.path.join(work, "actions.csv")
    process = serve(["--simulate", "--log", log, []], work, port)
    address = "http://127.0.0.1:%d" % port
    try:
        process.stdout.readline()
        wait_for("sign-on", lambda: state(address)["latest"] > 0, 60)
        applied = [("/api/settings", {"gain": 8, "averaging": 4}, "gain 8, averaging 4"),
                   ("/api/output", {"code": 170}, "digital output 170"),
                   ("/api/dac", {"output": 1, "volts": 2.5}, "DAC 1 to 2.5 V")]
        for path, body, _ in applied:
            status, answer = http("POST", address + path, body)
            check("%s is applied" % path, status == 200, answer)
        status, _ = http("POST", address + "/api/settings", {"filter": 3})
        check("a refused setting is refused", status == 400, status)
    finally:
        process.terminate()
        ended_within(process, 3)
    with open(log, newline="") as f:
        rows = [row for row in csv.DictReader(f) if row["source"] == "action"]
    check("one action row for each applied request, none for the refused one",
          [row["message"] for row in rows] == [note for _, _, note in applied],
          [row["message"] for row in rows])
    check("the action rows carry the settings in force after them",
          len(rows) == 3 and rows[0]["gain"] == "8" and rows[0]["averaging"] == "4", rows)


def main():
    work = tempfile.mkdtemp(prefix="kvtool36-serve-")
    test_refusals_at_start(work)
    test_address_printed_once_listening(work)
    test_scan_rows_carry_the_time_their_scan_began(work)
    test_applied_actions_are_rows_of_the_log(work)
    test_signals_in_every_state(work)
    print("serve: %d passed, %d failed" % (e2e_checks.passed, e2e_checks.failed))
    return 0 if e2e_checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
