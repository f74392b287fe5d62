#!/usr/bin/env python3
"""kvtool36 --simulate serve under load from many loopback addresses: a
hundred chunked uploads of a gigabyte each side by side are each refused
with the JSON refusal after the limit, the program's resident size stays
under 50 MB and the line's rate of readings is unchanged; with 200 idle
connections and 30 that send their heads a byte a second, a new client is
answered within a second, every time, and the line's rate is unchanged.
Prints the figures it measured.

Usage: serve_load_test.py BUILD_DIR
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import e2e_checks
from e2e_checks import free_port

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
PROGRAM = os.path.join(BUILD, "kvtool36")
GIGABYTE = 1 << 30
PIECE = 65536


def check(name, ok, detail=""):
    e2e_checks.check(name, ok, detail, show_detail=True)


def connect(port, source="127.0.0.1"):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def response_of(s, seconds):
    """(status, body) of one answer on the socket, or (0, reason)."""
    s.settimeout(seconds)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            piece = s.recv(65536)
            if not piece:
                return 0, "closed: %r" % data
            data += piece
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(body) < length:
            piece = s.recv(65536)
            if not piece:
                break
            body += piece
        return int(head.split()[1]), body.decode(errors="replace")
    except OSError as error:
        return 0, str(error)


def get_state(port, source="127.0.0.1"):
    """The state and the seconds the answer took."""
    started = time.monotonic()
    s = connect(port, source)
    s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
    status, body = response_of(s, 10)
    s.close()
    return status, (json.loads(body) if status == 200 else body), time.monotonic() - started


def rate(port, seconds):
    first = get_state(port)[1]["latest"]
    time.sleep(seconds)
    return (get_state(port)[1]["latest"] - first) / seconds


def resident_kilobytes(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def upload(port, source, results, index):
    """A chunked POST of a gigabyte, sent until the server answers."""
    s = connect(port, source)
    s.sendall(b"POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
              b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" % port)
    piece = b"%x\r\n" % PIECE + b" " * PIECE + b"\r\n"
    sent = 0
    s.setblocking(False)
    try:
        while sent < GIGABYTE:
            try:
                s.send(piece)
                sent += PIECE
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                break
            try:
                if s.recv(1, socket.MSG_PEEK):
                    break
            except BlockingIOError:
                pass
            except OSError:
                break
        s.setblocking(True)
        results[index] = response_of(s, 10) + (sent,)
    finally:
        s.close()


def test_uploads(port, pid, baseline):
    results = [None] * 100
    threads = [threading.Thread(target=upload, args=(port, "127.0.1.%d" % (1 + i % 50), results, i))
               for i in range(100)]
    peak = 0
    started = time.monotonic()
    first = get_state(port)[1]["latest"]
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        peak = max(peak, resident_kilobytes(pid, "VmRSS"))
        time.sleep(0.02)
    for thread in threads:
        thread.join()
    time.sleep(max(0.0, 3.0 - (time.monotonic() - started)))
    during = (get_state(port)[1]["latest"] - first) / (time.monotonic() - started)
    refused = [r for r in results if r and r[0] == 413 and '"error"' in r[1] and "4096" in r[1]]
    check("100 chunked uploads of 1 GB: each refused with the JSON message", len(refused) == 100,
          [r for r in results if r not in refused][:3])
    most = max(r[2] for r in results if r)
    print("  the most one upload sent before its refusal came: %d bytes" % most)
    check("resident size under 50 MB while they run", peak < 50 * 1024,
          "peak VmRSS %.1f MB, VmHWM %.1f MB" % (peak / 1024.0,
                                                 resident_kilobytes(pid, "VmHWM") / 1024.0))
    check("the line's rate unchanged", during >= 0.9 * baseline,
          "%.2f readings/s beside %.2f" % (during, baseline))


def test_idle_and_slow_clients(port, baseline):
    idle = []
    for i in range(200):
        idle.append(connect(port, "127.0.2.%d" % (1 + i % 10)))
    stop = threading.Event()
    slow_count = [0]

    def slow_client(source):
        head = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % port + b"x" * 200
        while not stop.is_set():
            try:
                s = connect(port, source)
                for byte in head:
                    if stop.wait(1.0):
                        break
                    s.send(bytes([byte]))
            except OSError:
                pass  # cut off: it comes back
            finally:
                s.close()
                slow_count[0] += 1

    slow = [threading.Thread(target=slow_client, args=("127.0.3.%d" % (1 + i % 3),))
            for i in range(30)]
    for thread in slow:
        thread.start()
    time.sleep(1.0)
    first = get_state(port)[1]["latest"]
    started = time.monotonic()
    times = []
    statuses = []
    while time.monotonic() - started < 14.0:  # past the head's deadline
        status, _, seconds = get_state(port)
        statuses.append(status)
        times.append(seconds)
        time.sleep(0.5)
    during = (get_state(port)[1]["latest"] - first) / (time.monotonic() - started)
    stop.set()
    for thread in slow:
        thread.join()
    for s in idle:
        s.close()
    check("beside 200 idle and 30 slow clients a new one is answered within a second, every time",
          all(s == 200 for s in statuses) and max(times) < 1.0,
          "%d requests, the slowest %.3f s, median %.3f s" % (len(times), max(times),
                                                            sorted(times)[len(times) // 2]))
    check("the slow clients were cut off at their deadline and came back", slow_count[0] >= 30,
          "%d connections ended" % slow_count[0])
    check("the line's rate unchanged beside them", during >= 0.9 * baseline,
          "%.2f readings/s beside %.2f" % (during, baseline))


def main():
    work = tempfile.mkdtemp(prefix="kvtool36-serve-load-")
    port = free_port()
    process = subprocess.Popen([PROGRAM, "--simulate", "serve", "--listen", "127.0.0.1:%d" % port],
                               cwd=work, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    try:
        process.stdout.readline()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and get_state(port)[1]["latest"] < 5:
            time.sleep(0.2)
        baseline = rate(port, 4.0)
        print("  the line's rate alone: %.2f readings/s, VmRSS %.1f MB" %
              (baseline, resident_kilobytes(process.pid, "VmRSS") / 1024.0))
        test_uploads(port, process.pid, baseline)
        test_idle_and_slow_clients(port, baseline)
    finally:
        process.terminate()
        process.wait(10)
    print("serve load: %d passed, %d failed" % (e2e_checks.passed, e2e_checks.failed))
    return 0 if e2e_checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
