#!/usr/bin/env bash
# What a script relies on, with the built binary against the built-in
# emulator: `| head` is a normal end, a log that stops being written ends the
# run with status 3 and whole rows, a log that is standard output is refused,
# a signal during a scan reads out the scans taken, the screens without a
# terminal name the subcommands that need none.
# Usage: script_trust_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_build "$@"
make_work

cd "$work" || exit 1

# The reader of a pipe that has had enough: status 0, nothing on stderr.
timeout 60 "$program" --simulate read --count 50 2>"$work/err" </dev/null | head -n 3 >"$work/out"
status=${PIPESTATUS[0]}
check "| head: status" "$status" 0
# (The note on the missing configuration file aside.)
check "| head: nothing on stderr" "$(grep -v KVTOOL36.CFG "$work/err")" ""
check "| head: the header and two readings" "$(wc -l <"$work/out")" 3

# A full disk, as a file size limit: the write that crosses it is cut short
# and the next fails. The log keeps whole rows only and the run says so.
(
    trap '' XFSZ
    ulimit -f 2
    exec timeout 60 "$program" --simulate --log "$work/full.csv" read --count 100 >/dev/null 2>"$work/err" </dev/null
)
status=$?
check "full log: status" "$status" 3
check_that "full log: logging stopped is told" grep -q "logging stopped: the log file $work/full.csv: File too large" "$work/err"
check "full log: ends with a whole row" "$(tail -c 2 "$work/full.csv" | od -An -c | tr -d ' ')" '\r\n'
torn=$(awk -F, 'NR > 1 && NF != 13' "$work/full.csv" | wc -l)
check "full log: every row has its 13 fields" "$torn" 0
check_that "full log: most of the 2 KiB hold rows" test "$(wc -l <"$work/full.csv")" -gt 10

# The log given as the file standard output is appended to.
: >"$work/same.csv"
timeout 60 "$program" --simulate --log "$work/same.csv" read --count 2 >>"$work/same.csv" 2>"$work/err" </dev/null
status=$?
check "log = stdout: status" "$status" 2
check_that "log = stdout: says why" grep -q "is standard output" "$work/err"
check "log = stdout: nothing written" "$(wc -c <"$work/same.csv")" 0

# Ctrl-C in a long scan: the scans already taken are read out, whole, and the
# run ends with the signal's status.
"$program" --simulate scan --scans 1000 --type normal --channel 0:0-1 --interval 1.5 \
    >"$work/scan.csv" 2>"$work/err" </dev/null &
scanner=$!
sleep 12
kill -INT "$scanner"
wait "$scanner"
status=$?
check "scan, Ctrl-C: status" "$status" 130
scans=$(grep -c ',scan,[0-9]*,0,[01],' "$work/scan.csv")
check_that "scan, Ctrl-C: scans read out ($scans values)" test "$scans" -ge 2
check "scan, Ctrl-C: whole scans" "$((scans % 2))" 0

# A path that can never be a serial line fails at once, with the advice of a
# missing device.
mkdir "$work/directory"
for path in /dev/null "$work/directory" "$work/out"; do
    started=$(date +%s%N)
    timeout 60 "$program" --com1 "$path" read --count 1 >/dev/null 2>"$work/err" </dev/null
    status=$?
    took=$((($(date +%s%N) - started) / 1000000))
    check "$path: status" "$status" 1
    check_that "$path: within a second ($took ms)" test "$took" -lt 1000
    check_that "$path: not a serial line" grep -q "not a serial line" "$work/err"
    check_that "$path: the advice" grep -q -- "--list-ports" "$work/err"
done

# A port another program holds is named at the first attempt.
"$(dirname "$program")/kv36sim" >"$work/sim" 2>/dev/null &
simulator=$!
wait_until 500 test -s "$work/sim"
device=$(head -1 "$work/sim")
"$program" --com1 "$device" read >/dev/null 2>/dev/null </dev/null &
holder=$!
sleep 1
started=$(date +%s%N)
timeout 60 "$program" --com1 "$device" read --count 1 >/dev/null 2>"$work/err" </dev/null
status=$?
took=$((($(date +%s%N) - started) / 1000000))
kill -TERM "$holder" "$simulator" 2>/dev/null
wait "$holder" "$simulator" 2>/dev/null
check "busy port: status" "$status" 1
check_that "busy port: at once ($took ms)" test "$took" -lt 2000
check_that "busy port: in use by another program" grep -q "in use by another program" "$work/err"

# The screens need a terminal; the message names what does not.
TERM=xterm timeout 10 "$program" --simulate </dev/null >"$work/out" 2>"$work/err"
status=$?
check "no terminal: status" "$status" 1
check_that "no terminal: names the subcommands" grep -q "these subcommands need none: read, scan, " "$work/err"
check "no terminal: names the program once" "$(grep -c 'kvtool36: kvtool36' "$work/err")" 0

finish
