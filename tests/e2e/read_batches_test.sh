#!/usr/bin/env bash
# read's rows to a pipe or file come in batches, but none waits long: a
# reader of the pipe sees each row soon after it was read, while the run goes
# on; SIGTERM and SIGINT end a run with every row the --log file took (which
# writes each row at once) on standard output too; a terminal takes each row
# as it comes. The readings come about every 7 ms (1027.96 Hz, averaging 1).
# Usage: read_batches_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_build "$@"
require_tool python3
make_work
cd "$work" || exit 1
"$program" config set sample_rate_hz 1027 >/dev/null 2>&1 &&
    "$program" config set averaging 1 >/dev/null 2>&1 || { echo "FAIL: config set"; exit 1; }

# The pipe's reader: each live row's delay from its own time stamp to its
# arrival, and how long before the end of the run the first one came.
timings=$(timeout 60 python3 - "$program" <<'EOF'
import datetime, subprocess, sys, time
run = subprocess.Popen([sys.argv[1], "--simulate", "read", "--duration", "5"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
delays, first = [], None
for line in run.stdout:
    arrived = time.time()
    fields = line.decode().split(",")
    if len(fields) > 1 and fields[1] == "live":
        stamp = datetime.datetime.fromisoformat(fields[0]).timestamp()
        delays.append(arrived - stamp)
        first = first if first is not None else arrived
status = run.wait()
print(status, len(delays), "%.3f" % max(delays), "%.3f" % (time.time() - first))
EOF
)
read -r status rows worst ahead <<<"$timings"
check "pipe: status" "$status" 0
check_that "pipe: a run's rows ($rows)" test "${rows:-0}" -gt 300
# 0.1 s held at most, and the reading's own time; more under a loaded machine.
check_that "pipe: no row waited long (the longest ${worst} s)" \
    python3 -c "import sys; sys.exit(0 if float('${worst:-9}') < 0.3 else 1)"
check_that "pipe: the rows came while the run went on (the first ${ahead} s before its end)" \
    python3 -c "import sys; sys.exit(0 if float('${ahead:-0}') > 2.0 else 1)"

# A signal while rows are held: standard output has every live row the log
# has, whole, and the run ends as a signal ends it.
for signal in TERM INT; do
    rm -f "$work/log.csv" "$work/out.csv"
    (exec "$program" --simulate --log "$work/log.csv" read >"$work/out.csv" 2>"$work/err" </dev/null) &
    reader=$!
    rows_logged() { [ -f "$work/log.csv" ] && [ "$(grep -c ',live,' "$work/log.csv")" -ge 50 ]; }
    wait_until 1000 rows_logged
    kill "-$signal" "$reader"
    wait "$reader"
    status=$?
    check "SIG$signal: status" "$status" 0
    logged=$(grep -c ',live,' "$work/log.csv")
    check_that "SIG$signal: rows logged ($logged)" test "$logged" -ge 50
    check "SIG$signal: standard output has the log's rows" \
        "$(grep ',live,' "$work/out.csv" | md5sum)" "$(grep ',live,' "$work/log.csv" | md5sum)"
    check "SIG$signal: the last row is whole" "$(tail -c 2 "$work/out.csv" | od -An -c | tr -d ' ')" '\r\n'
done

# A terminal: each row is written when it is read, not a batch at a time
# (a batch would hold about thirteen rows).
chunks=$(timeout 60 python3 - "$program" <<'EOF'
import os, pty, select, subprocess, sys
master, slave = pty.openpty()
run = subprocess.Popen([sys.argv[1], "--simulate", "read", "--count", "100"], stdout=slave,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
os.close(slave)
rows_per_read, text = [], b""
while True:
    try:
        chunk = os.read(master, 65536)
    except OSError:
        break
    if not chunk:
        break
    text += chunk
    rows_per_read.append(chunk.count(b",live,"))
run.wait()
reads = sorted(n for n in rows_per_read if n > 0)
print(text.count(b",live,"), reads[len(reads) // 2] if reads else 0)
EOF
)
read -r rows median <<<"$chunks"
check "terminal: the rows" "$rows" 100
check_that "terminal: rows one read at a time (median $median a read)" test "${median:-99}" -le 2

finish
