#!/usr/bin/env bash
# The long-running service: log rotation moves the --log file and sends
# SIGHUP; the rows go on in a new file of the same name, with its header, and
# no reading is lost or written twice (the two files hold exactly the rows of
# standard output). The systemd unit template passes systemd's own check.
# Usage: service_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_build "$@"
skip_without systemd-analyze
reader=""
stop_reader() { [ -n "$reader" ] && kill "$reader" 2>/dev/null && wait "$reader" 2>/dev/null; }
make_work stop_reader

header='time,source,scan,channel,control,count,volts,gain,word_length,polarity,sample_rate_hz,averaging,message'
live_rows() {
    local count
    count=$(grep -c ',live,' "$1" 2>/dev/null)
    echo "${count:-0}"
}
at_least() { [ "$(live_rows "$1")" -ge "$2" ]; }

(cd "$work" && exec "$program" --simulate --log "$work/lab.csv" read >"$work/out" 2>"$work/err" </dev/null) &
reader=$!
wait_until 1000 at_least "$work/lab.csv" 5 || fail "no rows before the rotation"
# Twice, as logrotate would over two days.
for rotation in 1 2; do
    mv "$work/lab.csv" "$work/lab.csv.$rotation"
    kill -HUP "$reader"
    wait_until 1000 at_least "$work/lab.csv" 5 || fail "rotation $rotation: no rows in the new file"
done
kill -INT "$reader"
wait "$reader"
status=$?
reader=""
check "the run goes on after SIGHUP and ends with status 0" "$status" 0
check "SIGHUP told on stderr" "$(grep -c "^kvtool36: SIGHUP: the log file $work/lab.csv was opened again$" "$work/err")" 2
for file in lab.csv.1 lab.csv.2 lab.csv; do
    check "$file starts with the header" "$(head -1 "$work/$file" | tr -d '\r')" "$header"
    [ "$(tail -c 2 "$work/$file" | od -An -c | tr -d ' ')" = '\r\n' ] && pass "$file ends with a whole row" ||
        fail "$file ends in [$(tail -c 20 "$work/$file" | od -An -c)]"
done
# Standard output shows the readings (the sign-on's calibrations only go to
# the log).
cat "$work/lab.csv.1" "$work/lab.csv.2" "$work/lab.csv" | grep ',live,' >"$work/logged"
grep ',live,' "$work/out" >"$work/printed"
check "the files hold every reading once, in order ($(wc -l <"$work/printed") readings)" \
    "$(cmp -s "$work/logged" "$work/printed" && echo same)" same
check "no row twice" "$(sort "$work/logged" | uniq -d | wc -l)" 0

# Without --log a hangup still ends the run, as it ends a terminal's session.
(cd "$work" && exec "$program" --simulate read >"$work/out2" 2>"$work/err2" </dev/null) &
reader=$!
wait_until 1000 at_least "$work/out2" 2
kill -HUP "$reader"
wait "$reader"
status=$?
reader=""
check "without --log SIGHUP ends the run (status 0)" "$status" 0

unit="$(dirname "${BASH_SOURCE[0]}")/../../packaging/kvtool36@.service"
# The unit names the installed program; the built one stands in for it.
mkdir -p "$work/units"
sed "s#/usr/bin/kvtool36#$program#" "$unit" >"$work/units/kvtool36@.service"
verdict=$(cd "$work/units" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
    "./kvtool36@ttyUSB0.service" 2>&1)
check "systemd-analyze verify: no complaint" "$verdict" ""
check "the unit runs the reconnecting read with the data log" \
    "$(grep -c '^ExecStart=/usr/bin/kvtool36 .*--log /var/log/kvtool36/%i.csv.* read --reconnect' "$unit")" 1

finish service
