#!/usr/bin/env bash
# Publishing to a real MQTT broker (mosquitto, started here on a free loopback
# port) with a real subscriber: the payloads field by field against the rows
# on standard output, the retained status online and offline and the last
# will, Home Assistant discovery; the broker stopped in the middle of a run
# and started again: no gap in the sequence numbers, "online" again, the
# line's pace unchanged; a queue too small: the dropped messages counted and
# published; a wrong password, an unknown host and a port with nothing
# listening: a clear message within seconds while the readings and the log go
# on; mqtts:// with the broker's CA, and a clear refusal with another CA; the
# screens' live readings published, the publisher's messages kept off the
# screen until the terminal is restored.
# Usage: mqtt_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_build "$@"
skip_without mosquitto mosquitto_sub mosquitto_passwd jq openssl tmux
broker=""
subscriber=""
reader=""
socket="kvtool36-mqtt-$$"
stop_all() {
    tmux -L "$socket" kill-server >/dev/null 2>&1
    for pid in $reader $subscriber $broker; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
}
make_work stop_all
export TZ=UTC0

# start_broker [CONFIG LINES...]: mosquitto on $port (a free one unless set),
# persistent in $work/broker, its pid in $broker.
start_broker() {
    local tries
    for tries in 1 2 3 4 5; do
        [ -n "${keep_port:-}" ] || free_port
        mkdir -p "$work/broker"
        {
            echo "listener $port 127.0.0.1"
            # Started as root, mosquitto would become the user mosquitto, who
            # may not read the scratch directory.
            echo "user $(id -un)"
            echo "persistence true"
            echo "persistence_location $work/broker/"
            echo "max_queued_messages 0"
            printf '%s\n' "$@"
        } >"$work/broker.conf"
        [ "$*" = "" ] && echo "allow_anonymous true" >>"$work/broker.conf"
        mosquitto -c "$work/broker.conf" >>"$work/broker.log" 2>&1 &
        broker=$!
        listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
        wait_until 300 listening && return 0
        kill "$broker" 2>/dev/null
        wait "$broker" 2>/dev/null
        [ -n "${keep_port:-}" ] && sleep 0.5
    done
    echo "FAIL: mosquitto did not start: $(tail -3 "$work/broker.log")"
    exit 1
}
stop_broker() {
    kill "$broker" && wait "$broker" 2>/dev/null
    broker=""
}

# subscribe FILE TOPIC: a subscriber with a session the broker keeps (over its
# restart, too), "topic payload" lines in FILE, each message as it was
# published (-R: not the retained copies a new subscription gets); returns once
# it is subscribed.
subscribe() {
    mosquitto_sub -h 127.0.0.1 -p "$port" -i "e2e-$RANDOM" -c -q 1 -R -v -t "$2" >"$1" 2>>"$work/sub.err" &
    subscriber=$!
    sleep 0.3
}
# count_lines FILE PATTERN
count_lines() {
    local count
    count=$(grep -c -- "$2" "$1" 2>/dev/null)
    echo "${count:-0}"
}
at_least() { [ "$(count_lines "$1" "$2")" -ge "$3" ]; }

start_broker
prefix="lab/bench1"

# 1. Payloads field by field, against the rows the run wrote.
subscribe "$work/sub1" "$prefix/#"
(cd "$work" && timeout 60 "$program" --simulate --mqtt "mqtt://127.0.0.1:$port" --mqtt-topic "$prefix" \
    read --count 5 --format jsonl >"$work/rows1" 2>"$work/err1" </dev/null)
status=$?
sleep 0.5
kill "$subscriber"; wait "$subscriber" 2>/dev/null; subscriber=""
check "read --mqtt: status 0" "$status" 0
check "status: online first, offline last" \
    "$(grep "^$prefix/status " "$work/sub1" | cut -d' ' -f2 | tr '\n' ' ')" "online offline "
grep "^$prefix/reading " "$work/sub1" | cut -d' ' -f2- >"$work/readings1"
check "five readings published" "$(wc -l <"$work/readings1")" 5
check "sequence numbers 1 to 5" "$(jq -r .seq "$work/readings1" | tr '\n' ' ')" "1 2 3 4 5 "
grep '"source":"live"' "$work/rows1" >"$work/live1"
fields_equal=1
for k in 1 2 3 4 5; do
    message=$(sed -n "${k}p" "$work/readings1")
    row=$(sed -n "${k}p" "$work/live1")
    for key in source channel control count volts gain word_length polarity sample_rate_hz averaging; do
        [ "$(jq -c ".$key" <<<"$message")" = "$(jq -c ".$key" <<<"$row")" ] ||
            { fields_equal=0; echo "reading $k: $key [$(jq -c ".$key" <<<"$message")] vs [$(jq -c ".$key" <<<"$row")]"; }
    done
    # The same instant: UTC with a Z, the row's local time (TZ=UTC0) with +00:00.
    [ "$(jq -r .time <<<"$message")" = "$(jq -r .time <<<"$row" | sed 's/+00:00$/Z/')" ] ||
        { fields_equal=0; echo "reading $k: time $(jq -r .time <<<"$message") vs $(jq -r .time <<<"$row")"; }
    [[ "$(jq -r .time <<<"$message")" =~ ^20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\.[0-9]{3}Z$ ]] ||
        { fields_equal=0; echo "reading $k: time form $(jq -r .time <<<"$message")"; }
    [ "$(jq -r .port <<<"$message")" = simulator ] || { fields_equal=0; echo "reading $k: port"; }
done
check "each reading's fields are its row's" "$fields_equal" 1
check "volts and count are numbers" "$(jq -r '[(.volts|type),(.count|type),(.channel|type)]|join(",")' "$work/readings1" | sort -u)" \
    "number,number,number"
check "the sign-on's calibrations are events" "$(grep -c "^$prefix/event " "$work/sub1")" 2
check "retained status after the run" \
    "$(mosquitto_sub -h 127.0.0.1 -p "$port" -t "$prefix/status" -C 1 -W 3)" offline
grep -q "^kvtool36: connected to mqtt://127.0.0.1:$port, publishing to $prefix/" "$work/err1" &&
    pass "stderr: connected" || fail "stderr: [$(cat "$work/err1")]"

# 1b. The screens publish their live readings; the publisher's lines wait
# until the terminal is restored.
subscribe "$work/sub1b" 'lab/screen/#'
tmux -L "$socket" new-session -d -s kv -x 80 -y 25 \
    "cd '$work' && '$program' --simulate --mqtt mqtt://127.0.0.1:$port --mqtt-topic lab/screen 2>'$work/err1b'; echo \$? >'$work/status1b'; sleep 60"
on_screen() { tmux -L "$socket" capture-pane -p -t kv 2>/dev/null | grep -qF -- "$1"; }
# Without a configuration file the program says so first and waits for a key.
wait_until 1000 on_screen "press any key" && tmux -L "$socket" send-keys -t kv Space
if wait_until 1000 on_screen "SERIAL COMMUNICATION  MENU" && tmux -L "$socket" send-keys -t kv Enter &&
    wait_until 1000 on_screen "Chan= 7"; then
    wait_until 1000 at_least "$work/sub1b" "^lab/screen/reading " 3 && pass "screens: live readings published" ||
        fail "screens: [$(cat "$work/sub1b")]"
    if on_screen "MQTT"; then
        fail "screens: the publisher wrote on the screen"
    else
        pass "screens: nothing of the publisher on the screen"
    fi
    check "screens: nothing on stderr while the screen is up" "$(cat "$work/err1b")" ""
    tmux -L "$socket" send-keys -t kv C-c
    wait_until 500 test -s "$work/status1b"
    grep -q "^kvtool36: connected to mqtt://127.0.0.1:$port, publishing to lab/screen/" "$work/err1b" &&
        pass "screens: the publisher's lines after the terminal is restored" || fail "screens: stderr [$(cat "$work/err1b")]"
else
    fail "screens: no live readings: $(tmux -L "$socket" capture-pane -p -t kv)"
fi
tmux -L "$socket" kill-server >/dev/null 2>&1
sleep 0.5
kill "$subscriber"; wait "$subscriber" 2>/dev/null; subscriber=""
check "screens: offline when the program ends" "$(grep '^lab/screen/status ' "$work/sub1b" | cut -d' ' -f2 | tail -1)" offline

# 2. The last will: a run that dies leaves "offline" behind; discovery.
(cd "$work" && exec "$program" --simulate --mqtt "mqtt://127.0.0.1:$port" --mqtt-discovery read \
    >"$work/rows2" 2>"$work/err2" </dev/null) &
reader=$!
status_is() { [ "$(mosquitto_sub -h 127.0.0.1 -p "$port" -t kvtool36/simulator/status -C 1 -W 2 2>/dev/null)" = "$1" ]; }
wait_until 500 status_is online && pass "default prefix kvtool36/simulator: online" || fail "no online status"
kill -KILL "$reader"; wait "$reader" 2>/dev/null; reader=""
wait_until 300 status_is offline && pass "last will: offline after the program died" ||
    fail "last will: status [$(mosquitto_sub -h 127.0.0.1 -p "$port" -t kvtool36/simulator/status -C 1 -W 2)]"
config=$(mosquitto_sub -h 127.0.0.1 -p "$port" -t 'homeassistant/sensor/kvtool36_simulator/volts/config' -C 1 -W 3)
check "discovery: a voltage sensor on the reading topic" \
    "$(jq -r '[.state_topic,.value_template,.unit_of_measurement,.device_class,.availability_topic,.unique_id]|join(" ")' <<<"$config")" \
    "kvtool36/simulator/reading {{ value_json.volts }} V voltage kvtool36/simulator/status kvtool36_simulator_volts"

# 3. The broker stopped in the middle of a run and started again.
prefix="lab/outage"
subscribe "$work/sub3" "$prefix/#"
(cd "$work" && exec "$program" --simulate --mqtt "mqtt://127.0.0.1:$port" --mqtt-topic "$prefix" \
    --publish-queue 1000 --log "$work/log3.csv" read >"$work/rows3" 2>"$work/err3" </dev/null) &
reader=$!
wait_until 1000 at_least "$work/sub3" "^$prefix/reading " 10 || fail "no readings before the outage"
before_start=$(count_lines "$work/log3.csv" ',live,')
sleep 3
before_end=$(count_lines "$work/log3.csv" ',live,')
stop_broker
down_start=$(count_lines "$work/log3.csv" ',live,')
sleep 3
down_end=$(count_lines "$work/log3.csv" ',live,')
keep_port=1 start_broker
keep_port=""
grep -q "connection lost" "$work/err3" && pass "stderr: connection lost" || fail "stderr: [$(cat "$work/err3")]"
wait_until 1000 grep -q "connected again" "$work/err3" && pass "stderr: connected again" ||
    fail "no reconnect: [$(cat "$work/err3")]"
sleep 2
kill -INT "$reader"; wait "$reader"; status=$?; reader=""
check "outage: read status 0" "$status" 0
sleep 1
kill "$subscriber"; wait "$subscriber" 2>/dev/null; subscriber=""
up_rate=$((before_end - before_start))
down_rate=$((down_end - down_start))
[ "$down_rate" -ge $((up_rate * 9 / 10)) ] && [ "$up_rate" -ge 20 ] &&
    pass "readings per 3 s: $up_rate with the broker, $down_rate without" ||
    fail "readings per 3 s: $up_rate with the broker, $down_rate without"
total=$(count_lines "$work/rows3" ',live,')
check "the log has every reading" "$(count_lines "$work/log3.csv" ',live,')" "$total"
grep "^$prefix/reading " "$work/sub3" | cut -d' ' -f2- | jq -r .seq | sort -n -u >"$work/seq3"
check "every sequence number from 1 to $total arrived" "$(seq 1 "$total" | diff - "$work/seq3" >/dev/null && echo yes)" yes
# The broker that stops sends the last will to the sessions it keeps (at
# least once: QoS 1 may bring a message twice).
check "status: online, offline with the broker, online again, offline at the end" \
    "$(grep "^$prefix/status " "$work/sub3" | cut -d' ' -f2 | uniq | tr '\n' ' ')" "online offline online offline "

# 4. A queue of 5: what did not fit is counted, told and published.
prefix="lab/small"
subscribe "$work/sub4" "$prefix/#"
(cd "$work" && exec "$program" --simulate --mqtt "mqtt://127.0.0.1:$port" --mqtt-topic "$prefix" \
    --publish-queue 5 read >"$work/rows4" 2>"$work/err4" </dev/null) &
reader=$!
wait_until 1000 at_least "$work/sub4" "^$prefix/reading " 5 || fail "no readings before the outage"
stop_broker
sleep 3
keep_port=1 start_broker
keep_port=""
wait_until 1000 grep -q "connected again" "$work/err4"
sleep 1
kill -INT "$reader"; wait "$reader"; reader=""
sleep 1
kill "$subscriber"; wait "$subscriber" 2>/dev/null; subscriber=""
dropped=$(grep "^$prefix/dropped " "$work/sub4" | cut -d' ' -f2- | jq -r .dropped)
told=$(sed -n 's/.*; \([0-9]*\) messages were dropped while it was away.*/\1/p' "$work/err4")
total=$(count_lines "$work/rows4" ',live,')
received=$(grep "^$prefix/reading " "$work/sub4" | cut -d' ' -f2- | jq -r .seq | sort -u | wc -l)
[ -n "$dropped" ] && [ "$dropped" -gt 0 ] && pass "dropped: $dropped published" || fail "dropped: [$dropped] in [$(cat "$work/sub4" | grep -v reading)]"
check "dropped: the same count on stderr" "$told" "$dropped"
check "dropped: received + dropped = readings ($total)" "$((received + ${dropped:-0}))" "$total"

# 5. Failures: each told within a few seconds; the readings and the log go on.
mosquitto_passwd -b -c "$work/passwords" lab right-secret >/dev/null 2>&1
stop_broker
start_broker "allow_anonymous false" "password_file $work/passwords"
echo wrong-secret >"$work/wrong"
good_port=$port
free_port
closed_port=$port
port=$good_port
while IFS='|' read -r name url expected extra; do
    rm -f "$work/log5.csv"
    start=$(date +%s%N)
    # shellcheck disable=SC2086
    (cd "$work" && exec "$program" --simulate --mqtt "$url" $extra --log "$work/log5.csv" read \
        >"$work/rows5" 2>"$work/err5" </dev/null) &
    reader=$!
    if wait_until 500 grep -qF -- "$expected" "$work/err5"; then
        pass "$name: told within $((($(date +%s%N) - start) / 1000000)) ms"
    else
        fail "$name: stderr [$(cat "$work/err5")]"
    fi
    wait_until 500 at_least "$work/log5.csv" ',live,' 3 && pass "$name: the log is written" ||
        fail "$name: log [$(cat "$work/log5.csv" 2>/dev/null)]"
    kill -INT "$reader"; wait "$reader"; status=$?; reader=""
    check "$name: the run ends with status 0" "$status" 0
done <<LIST
wrong password|mqtt://lab@127.0.0.1:$port|: the broker refused the connection: Connection Refused: not authorised.|--mqtt-password-file $work/wrong
unknown host|mqtt://nohost.invalid:$port|mqtt://nohost.invalid:$port: unknown host (the name does not resolve); readings go on|
nothing listening|mqtt://127.0.0.1:$closed_port|mqtt://127.0.0.1:$closed_port: Connection refused; readings go on|
LIST

# The right password, from the environment.
subscribe_auth() {
    mosquitto_sub -h 127.0.0.1 -p "$port" -u lab -P right-secret -q 1 -v -t 'kvtool36/#' -W 30 >"$work/sub6" 2>&1 &
    subscriber=$!
    sleep 0.3
}
subscribe_auth
(cd "$work" && KVTOOL36_MQTT_PASSWORD=right-secret timeout 60 "$program" --simulate \
    --mqtt "mqtt://lab@127.0.0.1:$port" read --count 2 >/dev/null 2>"$work/err6" </dev/null)
sleep 0.5
kill "$subscriber"; wait "$subscriber" 2>/dev/null; subscriber=""
check "password from KVTOOL36_MQTT_PASSWORD: readings arrive" "$(count_lines "$work/sub6" '/reading ')" 2

# Refused before the run: a password on the command line, an unreadable file.
(cd "$work" && "$program" --simulate --mqtt "mqtt://lab:secret@127.0.0.1:$port" read --count 1 >/dev/null 2>"$work/err7")
status=$?
check "password in the URL: status 2" "$status" 2
grep -q "the password does not go on the command line" "$work/err7" && pass "password in the URL: told" ||
    fail "password in the URL: [$(cat "$work/err7")]"
(cd "$work" && "$program" --simulate --mqtt "mqtt://lab@127.0.0.1:$port" --mqtt-password-file "$work/none" \
    read --count 1 >/dev/null 2>"$work/err8")
check "unreadable password file: status 2 and why" "$?:$(cat "$work/err8")" \
    "2:kvtool36: can't read $work/none: No such file or directory"

# 6. mqtts://: the broker's certificate, for 127.0.0.1, signed by a CA of
# this test's own; a second listener without TLS for the subscriber.
(
    cd "$work" &&
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj "/CN=e2e CA" &&
        openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" &&
        echo "subjectAltName=IP:127.0.0.1" >server.ext &&
        openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt \
            -days 2 -extfile server.ext &&
        openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2 -subj "/CN=other CA"
) >"$work/openssl.log" 2>&1 || fail "openssl: $(tail -3 "$work/openssl.log")"
stop_broker
free_port
tls_port=$port
start_broker "listener $tls_port 127.0.0.1" "cafile $work/ca.crt" "certfile $work/server.crt" \
    "keyfile $work/server.key" "allow_anonymous true"
subscribe "$work/sub9" 'kvtool36/#'
(cd "$work" && timeout 60 "$program" --simulate --mqtt "mqtts://127.0.0.1:$tls_port" --mqtt-ca-file "$work/ca.crt" \
    read --count 2 >/dev/null 2>"$work/err9" </dev/null)
sleep 0.5
kill "$subscriber"; wait "$subscriber" 2>/dev/null; subscriber=""
check "mqtts with the broker's CA: readings arrive" "$(count_lines "$work/sub9" '/reading ')" 2
(cd "$work" && timeout 60 "$program" --simulate --mqtt "mqtts://127.0.0.1:$tls_port" --mqtt-ca-file "$work/other.crt" \
    read --count 2 >/dev/null 2>"$work/err10" </dev/null)
check "mqtts with another CA: status 0" "$?" 0
grep -q "^kvtool36: MQTT broker mqtts://127.0.0.1:$tls_port: TLS failed: the broker's certificate is not signed by the CA" "$work/err10" &&
    pass "mqtts with another CA: told" || fail "mqtts with another CA: [$(cat "$work/err10")]"

finish mqtt
