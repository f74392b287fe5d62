#!/usr/bin/env bash
# The subcommands of the built binary against the built-in emulator, without
# a terminal: read --count 3 writes its header and three readings, a second
# run appended to the same file no second header, info its lines, Ctrl-C ends
# an endless read with status 0, a usage error ends with status 2 and a
# missing device with status 1; no configuration file is written.
# Usage: cli_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_build "$@"
make_work

# Runs the program in $work with no terminal at all; status in $status.
run() {
    (cd "$work" && TERM=dumb timeout 60 "$program" "$@" >"$work/out" 2>"$work/err" </dev/null)
    status=$?
}

run --simulate read --count 3
[ "$status" = 0 ] && pass "read: status 0" || fail "read: status [$status] $(cat "$work/err")"
header='time,source,scan,channel,control,count,volts,gain,word_length,polarity,sample_rate_hz,averaging,message'
[ "$(head -1 "$work/out" | tr -d '\r')" = "$header" ] && pass "read: the header" ||
    fail "read: header [$(head -1 "$work/out")]"
live=$(grep -c '^[^,]*,live,,7,0,[0-9]*,-\?[0-9]*\.[0-9]\{6\},1,24,bipolar,10.00064,1,' "$work/out")
[ "$live" = 3 ] && pass "read: three live readings" || fail "read: [$(cat "$work/out")]"

# Rows appended to a file that holds some (">>", run after run) get no second
# header line; a new or empty file gets one.
: >"$work/appended.csv"
for _ in 1 2; do
    (cd "$work" && timeout 60 "$program" --simulate read --count 1 >>"$work/appended.csv" 2>"$work/err" </dev/null)
done
headers=$(grep -c '^time,' "$work/appended.csv")
readings=$(grep -c ',live,' "$work/appended.csv")
[ "$headers/$readings" = 1/2 ] && pass "read >>: one header line, both runs' rows" ||
    fail "read >>: $headers header lines, $readings readings in [$(cat "$work/appended.csv")]"

# SIGINT (Ctrl-C) ends an endless read with status 0 and whole rows.
(cd "$work" && exec "$program" --simulate read >"$work/out" 2>"$work/err" </dev/null) &
reader=$!
two_readings() { [ "$(grep -c ',live,' "$work/out" 2>/dev/null)" -ge 2 ]; }
wait_until 500 two_readings
kill -INT "$reader"
wait "$reader"
status=$?
[ "$status" = 0 ] && pass "Ctrl-C: status 0" || fail "Ctrl-C: status [$status]"
[ "$(tail -c 2 "$work/out" | od -An -c | tr -d ' ')" = '\r\n' ] && pass "Ctrl-C: the last row is whole" ||
    fail "Ctrl-C: the output ends in [$(tail -c 20 "$work/out" | od -An -c)]"

run --simulate info
[ "$status" = 0 ] && pass "info: status 0" || fail "info: status [$status] $(cat "$work/err")"
for line in "firmware version: 12" "checksum agreement: yes" "baud: 9600" "channel: 7"; do
    grep -qx "$line" "$work/out" && pass "info: $line" || fail "info: no [$line] in [$(cat "$work/out")]"
done

run --simulate dac 3 1.0
[ "$status" = 2 ] && pass "usage: status 2" || fail "usage: status [$status]"
grep -q "^kvtool36 dac: OUTPUT must be a whole number from 1 to 2" "$work/err" &&
    pass "usage: says why" || fail "usage: stderr [$(cat "$work/err")]"

run --simulate read --count
[ "$status" = 2 ] && pass "usage: a missing value, status 2" || fail "missing value: status [$status]"

run --com1 "$work/no-such-device" info
[ "$status" = 1 ] && pass "missing device: status 1" || fail "missing device: status [$status]"
grep -q "^kvtool36: can't open COM1: $work/no-such-device: No such file or directory" "$work/err" &&
    pass "missing device: the report's message" || fail "missing device: stderr [$(cat "$work/err")]"

[ ! -e "$work/KVTOOL36.CFG" ] && pass "no configuration written" ||
    fail "a configuration file was written"

# A run refused before the line is opened ends with status 2 and leaves no
# --log file behind (not even its header); one that reaches the line creates it.
refused_without_log() {
    local label=$1
    shift
    rm -f "$work/refused.csv"
    run --simulate --log "$work/refused.csv" "$@"
    [ "$status" = 2 ] && pass "$label: status 2" || fail "$label: status [$status] $(cat "$work/err")"
    [ ! -e "$work/refused.csv" ] && pass "$label: no log file" ||
        fail "$label: the log file was created [$(cat "$work/refused.csv")]"
}
refused_without_log "scan without data points" scan --type normal --channel 0:off
refused_without_log "scan interval outside its limits" scan --interval 0
refused_without_log "scan --channel of a single-channel scan" scan --channel 0:0-2
refused_without_log "dac voltage outside its limits" dac 1 20
refused_without_log "an unknown argument" read --fast
run --simulate --log "$work/refused.csv" read --count 1
[ "$status" = 0 ] && [ "$(grep -c ',live,' "$work/refused.csv")" = 1 ] &&
    pass "a run that reaches the line: the log with its row" ||
    fail "log of a run: status [$status] [$(cat "$work/refused.csv" 2>/dev/null)]"
# A log that cannot be opened still refuses the run before the line.
run --simulate --log "$work/no-such-directory/log.csv" read --count 1
[ "$status" = 2 ] && grep -q "^kvtool36: can't open the log file $work/no-such-directory/log.csv: No such file or directory" "$work/err" &&
    pass "a log that cannot be opened: status 2 and why" ||
    fail "unopenable log: status [$status] [$(cat "$work/err")]"
[ -s "$work/out" ] && fail "unopenable log: rows on stdout [$(cat "$work/out")]" ||
    pass "unopenable log: no reading taken"

finish
