#!/usr/bin/env python3
"""READ? with SAMPle:COUNt 1000 on kvtool36 serve --scpi beside kvtool36
read's readings per second, both against the emulator at 1027.96 Hz,
averaging 1, 9600 baud (a KVTOOL36.CFG in a scratch folder); and the
MEASure? round trip beside a reading's own line time.

kvtool36 read: the time between the rows of --count 1300 and --count 300
(start-up and sign-on cancel out). READ?: the wall time of one READ? of 1000
readings. MEASure?: one query a round trip, after a first that runs the
calibration due. The median of RUNS runs each.

Usage: scpi_rate_bench.py [BUILD_DIR] [RUNS]
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
PROGRAM = os.path.join(BUILD, "kvtool36")
COUNT = 1000
MEASURES = 50


def configure(work):
    for name, value in (("sample_rate_hz", "1027"), ("averaging", "1")):
        subprocess.run([PROGRAM, "config", "set", name, value], cwd=work, check=True,
                       capture_output=True)


def read_seconds(work, count):
    started = time.monotonic()
    subprocess.run([PROGRAM, "--simulate", "read", "--count", str(count)], cwd=work,
                   check=True, capture_output=True)
    return time.monotonic() - started


def read_rate(work):
    return 1000.0 / (read_seconds(work, 1300) - read_seconds(work, 300))


class Client:
    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.pending = b""

    def query(self, message):
        self.socket.sendall(message.encode() + b"\n")
        while b"\n" not in self.pending:
            chunk = self.socket.recv(65536)
            if not chunk:
                raise RuntimeError("serve closed the connection")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scpi_figures(work):
    port = free_port()
    serve = subprocess.Popen([PROGRAM, "--simulate", "serve", "--listen", "none", "--scpi",
                              "127.0.0.1:%d" % port], cwd=work, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    try:
        serve.stdout.readline()
        client = Client(port)
        client.query("SRAT 1027;:AVER:COUN 1;*OPC?")
        # MEASure? sets the sample count to 1: the count comes after it.
        client.query("MEAS?")
        client.query("SAMP:COUN %d;*OPC?" % COUNT)
        started = time.monotonic()
        values = client.query("READ?").split(",")
        read_seconds_scpi = time.monotonic() - started
        if len(values) != COUNT:
            raise RuntimeError("READ? gave %d values" % len(values))
        client.query("MEAS?")
        trips = []
        for _ in range(MEASURES):
            started = time.monotonic()
            client.query("MEAS?")
            trips.append(time.monotonic() - started)
        errors = client.query("SYST:ERR:COUN?")
        if errors != "0":
            raise RuntimeError("errors in the queue: " + errors)
        return COUNT / read_seconds_scpi, statistics.median(trips)
    finally:
        serve.terminate()
        serve.wait(10)


def main():
    if not os.path.exists(PROGRAM):
        print("no program at " + PROGRAM)
        return 1
    read_rates, scpi_rates, trips = [], [], []
    with tempfile.TemporaryDirectory() as work:
        configure(work)
        for _ in range(RUNS):
            read_rates.append(read_rate(work))
            rate, trip = scpi_figures(work)
            scpi_rates.append(rate)
            trips.append(trip)
    read_rate_median = statistics.median(read_rates)
    scpi_rate_median = statistics.median(scpi_rates)
    trip = statistics.median(trips)
    print("SCPI READ? beside kvtool36 read: 9600 baud, 1027.96 Hz, averaging 1, "
          "median of %d runs" % RUNS)
    print("  kvtool36 read        %8.1f readings/s  (runs %s)"
          % (read_rate_median, ", ".join("%.1f" % r for r in read_rates)))
    print("  READ?, count %d    %8.1f readings/s  (runs %s)"
          % (COUNT, scpi_rate_median, ", ".join("%.1f" % r for r in scpi_rates)))
    print("  ratio                %8.3f  (goal at least 0.99)" % (scpi_rate_median /
                                                                    read_rate_median))
    print("  MEASure? round trip  %8.2f ms, median of %d; a reading's line time %.2f ms"
          % (trip * 1000, MEASURES, 1000 / read_rate_median))
    return 0


if __name__ == "__main__":
    sys.exit(main())
