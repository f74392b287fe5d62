#!/usr/bin/env bash
# Writing to a real InfluxDB (influxd, started here on free loopback ports
# with its data in the scratch directory): read --influx and read --format
# influx piped to the write endpoint, the points read back with their tags,
# fields and times against the rows the run wrote; the host tag and
# --influx-tag, two machines on one port kept apart; URLs, tags and secrets
# the database would refuse, refused before the run; the database stopped and
# started again in the middle of a run with no point lost; a user and password
# from a token file, and a wrong one told with the database's answer.
# Usage: influx_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_build "$@"
skip_without influxd influx curl
database=""
reader=""
stop_all() {
    for pid in $reader $database; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
}
make_work stop_all
export TZ=UTC0

# start_database: influxd with its HTTP API on $port and the cluster port on
# $rpc_port (both chosen again on each try unless keep_port is set), both on
# 127.0.0.1 only.
start_database() {
    local tries
    for tries in 1 2 3 4 5; do
        if [ -z "${keep_port:-}" ]; then
            free_ports 2
            rpc_port=${ports[1]}
        fi
        cat >"$work/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$rpc_port"
[meta]
  dir = "$work/influxdb/meta"
[data]
  dir = "$work/influxdb/data"
  wal-dir = "$work/influxdb/wal"
  query-log-enabled = false
[http]
  bind-address = "127.0.0.1:$port"
  log-enabled = false
  auth-enabled = ${auth_enabled:-false}
[monitor]
  store-enabled = false
[continuous_queries]
  enabled = false
[subscriber]
  enabled = false
CONF
        influxd -config "$work/influxdb.conf" >>"$work/influxd.log" 2>&1 &
        database=$!
        answers() { [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/ping")" = 204 ]; }
        wait_until 1000 answers && return 0
        kill "$database" 2>/dev/null
        wait "$database" 2>/dev/null
    done
    echo "FAIL: influxd did not start: $(tail -3 "$work/influxd.log")"
    exit 1
}
stop_database() {
    kill "$database" && wait "$database" 2>/dev/null
    database=""
}
# query DATABASE QUERY: CSV rows without the header, times in nanoseconds.
query() {
    influx -host 127.0.0.1 -port "$port" -database "$1" -precision ns -format csv -execute "$2" | tail -n +2
}
# epoch_ms TIME: a row's ISO time in milliseconds since the epoch.
epoch_ms() { date -d "$1" +%s%3N; }

# Refused before the run, status 2 with the reason and no file made: what the
# database would refuse at every batch, and secrets on the command line.
: >"$work/empty"
endpoint="http://127.0.0.1:9/write"
refused_before_the_run "an empty db=" "--influx: db= in $endpoint?db= is empty" --influx "$endpoint?db="
refused_before_the_run "the query endpoint" \
    "--influx takes the write endpoint, .../write?db=NAME or .../api/v2/write?bucket=B&org=O, not the path /query (http://127.0.0.1:9/query?db=lab)" \
    --influx "http://127.0.0.1:9/query?db=lab"
refused_before_the_run "precision=s" \
    "--influx: the points' times are in nanoseconds: leave out precision= or give precision=ns, not precision=s" \
    --influx "$endpoint?db=lab&precision=s"
refused_before_the_run "precision=ms" \
    "--influx: the points' times are in nanoseconds: leave out precision= or give precision=ns, not precision=ms" \
    --influx "http://127.0.0.1:9/api/v2/write?bucket=lab&org=o&precision=ms"
refused_before_the_run "a password in the URL" \
    "the password does not go on the command line (http://lab:***@127.0.0.1:9/write?db=lab), where every user of the machine can read it: put USER:PASSWORD (or the token) in a file for --influx-token-file or in the environment as KVTOOL36_INFLUX_TOKEN" \
    --influx "http://lab:secret@127.0.0.1:9/write?db=lab"
refused_before_the_run "a password among the parameters" \
    "the user and password do not go on the command line (http://127.0.0.1:9/write?...), where every user of the machine can read them: put USER:PASSWORD (or the token) in a file for --influx-token-file or in the environment as KVTOOL36_INFLUX_TOKEN" \
    --influx "$endpoint?db=lab&u=lab&p=secret"
refused_before_the_run "an empty token file" "can't use $work/empty: it is empty; its first line is the secret" \
    --influx "$endpoint?db=lab" --influx-token-file "$work/empty"
refused_before_the_run "a tag of the point's own" "--influx-tag 'port=x': every point has its own port; take another key" \
    --influx "$endpoint?db=lab" --influx-tag port=x
refused_before_the_run "a tag that ends in a backslash" "--influx-tag 'room=a\\': a key or value cannot end with a backslash" \
    --influx "$endpoint?db=lab" --influx-tag 'room=a\'
refused_before_the_run "a tag given twice" "--influx-tag room is given twice" \
    --influx "$endpoint?db=lab" --influx-tag room=a --influx-tag room=b
refused_before_the_run "a tag with no point to go on" "--influx-tag needs --influx URL (or a subcommand's --format influx)" \
    --influx-tag room=a

start_database
for name in lab piped outage; do influx -host 127.0.0.1 -port "$port" -execute "CREATE DATABASE $name"; done

# 1. read --influx: the points are the rows.
(cd "$work" && timeout 60 "$program" --simulate --influx "http://127.0.0.1:$port/write?db=lab" \
    read --count 5 >"$work/rows1" 2>"$work/err1" </dev/null)
check "read --influx: status 0" "$?" 0
check "every point has this machine's name as its host" \
    "$(query lab "SELECT gain, host FROM kv36" | cut -d, -f4 | sort | uniq -c | sed 's/^ *//')" \
    "7 $(hostname)"
query lab "SELECT channel, control, port, source, \"count\", volts, gain, word_length, polarity, sample_rate_hz, averaging FROM kv36 WHERE source = 'live'" \
    >"$work/points1"
check "five live points" "$(wc -l <"$work/points1")" 5
grep ',live,' "$work/rows1" | tr -d '\r' >"$work/live1"
same=1
for k in 1 2 3 4 5; do
    IFS=, read -r _ ns channel control port_tag source count volts gain bits polarity rate averaging <<<"$(sed -n "${k}p" "$work/points1")"
    IFS=, read -r time rsource _ rchannel rcontrol rcount rvolts rgain rbits rpolarity rrate raveraging _ <<<"$(sed -n "${k}p" "$work/live1")"
    expected="$(epoch_ms "$time") $rsource $rchannel $rcontrol simulator $rcount $rgain $rbits $rpolarity $rrate $raveraging"
    got="$((ns / 1000000)) $source $channel $control $port_tag $count $gain $bits $polarity $rate $averaging"
    [ "$got" = "$expected" ] || { same=0; echo "point $k: [$got] vs row [$expected]"; }
    # The database's float against the screen's digits.
    awk -v a="$volts" -v b="$rvolts" 'BEGIN { exit !(a - b < 1e-9 && b - a < 1e-9) }' ||
        { same=0; echo "point $k: volts $volts vs $rvolts"; }
done
check "each point's tags, fields and time are its row's" "$same" 1
check "the calibrations are points of their own" \
    "$(query lab "SELECT gain, channel FROM kv36 WHERE source = 'offset calibration' OR source = 'full-scale calibration'" | wc -l)" 2

# 1b. Two machines that read the same port stay apart, and --influx-tag adds
# tags of the operator's (blanks, commas and equals signs escaped).
(cd "$work" && timeout 60 "$program" --simulate --influx "http://127.0.0.1:$port/write?db=lab" \
    --influx-tag host=bench-b --influx-tag 'room=lab 2,east' --influx-tag 'rig=a=b' \
    read --count 3 >/dev/null 2>"$work/err1b" </dev/null)
check "--influx-tag: status 0" "$?" 0
check "the live points of each machine on the same port" \
    "$(query lab "SELECT count(\"count\") FROM kv36 WHERE source = 'live' AND port = 'simulator' GROUP BY host" |
        grep '^kv36,' | cut -d, -f2,4 | sort | tr '\n' ' ')" \
    "$(printf 'host=%s,5\nhost=bench-b,3\n' "$(hostname)" | sort | tr '\n' ' ')"
check "--influx-tag: the tags read back as given" \
    "$(query lab "SELECT \"count\", rig, room FROM kv36 WHERE host = 'bench-b' AND source = 'live'" |
        cut -d, -f4- | sort -u)" 'a=b,"lab 2,east"'

# 2. read --format influx, piped to the write endpoint.
(cd "$work" && timeout 60 "$program" --simulate read --count 5 --format influx 2>"$work/err2" </dev/null) >"$work/lines2"
code=$(curl -s -o "$work/answer2" -w '%{http_code}' --data-binary @"$work/lines2" \
    "http://127.0.0.1:$port/write?db=piped&precision=ns")
check "the endpoint takes the lines" "$code" 204
sed -n 's/^kv36,.*source=live .*count=\([0-9-]*\)i.* \([0-9]*\)$/\2,\1/p' "$work/lines2" >"$work/expected2"
query piped "SELECT \"count\" FROM kv36 WHERE source = 'live' AND port = 'simulator' AND channel = '7'" |
    cut -d, -f2,3 >"$work/points2"
check "five live lines" "$(wc -l <"$work/expected2")" 5
check "the lines carry the host and port tags" \
    "$(grep -c "^kv36,.*,host=$(hostname),port=simulator,source=" "$work/lines2")" "$(wc -l <"$work/lines2")"
check "read back with the lines' times and counts" "$(diff "$work/expected2" "$work/points2" && echo same)" same

# 3. The database stopped and started again in the middle of a run.
(cd "$work" && exec "$program" --simulate --influx "http://127.0.0.1:$port/write?db=outage" \
    --publish-queue 1000 read >"$work/rows3" 2>"$work/err3" </dev/null) &
reader=$!
points() { query outage "SELECT count(\"count\") FROM kv36" | cut -d, -f3; }
some_points() { [ "$(points)" -ge 5 ] 2>/dev/null; }
wait_until 1000 some_points || fail "no points before the outage"
stop_database
sleep 4
keep_port=1 start_database
keep_port=""
wait_until 1000 grep -q "written again" "$work/err3" && pass "stderr: written again" ||
    fail "stderr: [$(cat "$work/err3")]"
grep -q "^kvtool36: InfluxDB http://127.0.0.1:$port: .*; readings go on and up to 1000 points wait for it" "$work/err3" &&
    pass "stderr: the outage told" || fail "stderr: [$(cat "$work/err3")]"
sleep 1
kill -INT "$reader"; wait "$reader"; status=$?; reader=""
check "outage: read status 0" "$status" 0
total=$(grep -c ',live,' "$work/rows3")
check "every reading is a point ($total)" \
    "$(query outage "SELECT count(\"count\") FROM kv36 WHERE source = 'live'" | cut -d, -f3)" "$total"

# 4. A database with users: USER:PASSWORD from the token file.
stop_database
keep_port=1 auth_enabled=true start_database
keep_port=""
# The first user may be made without one.
influx -host 127.0.0.1 -port "$port" -execute "CREATE USER lab WITH PASSWORD 'right-secret' WITH ALL PRIVILEGES"
influx -host 127.0.0.1 -port "$port" -username lab -password right-secret -execute "CREATE DATABASE guarded"
echo "lab:right-secret" >"$work/token"
(cd "$work" && timeout 60 "$program" --simulate --influx "http://127.0.0.1:$port/write?db=guarded" \
    --influx-token-file "$work/token" read --count 3 >/dev/null 2>"$work/err4" </dev/null)
check "with the user's password: status 0" "$?" 0
check "with the user's password: three live points" \
    "$(influx -host 127.0.0.1 -port "$port" -username lab -password right-secret -database guarded -format csv \
        -execute "SELECT count(\"count\") FROM kv36 WHERE source = 'live'" | tail -n +2 | cut -d, -f3)" 3
(cd "$work" && KVTOOL36_INFLUX_TOKEN=lab:wrong timeout 60 "$program" --simulate \
    --influx "http://127.0.0.1:$port/write?db=guarded" read --count 3 >/dev/null 2>"$work/err5" </dev/null)
check "with a wrong password: status 0" "$?" 0
grep -q "^kvtool36: InfluxDB http://127.0.0.1:$port: HTTP 401 .*authorization failed.*; readings go on" "$work/err5" &&
    pass "with a wrong password: the database's answer told" || fail "wrong password: [$(cat "$work/err5")]"

finish influx
