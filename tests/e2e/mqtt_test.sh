#!/usr/bin/env bash
# Publishing to a real MQTT broker (mosquitto, started here on free loopback
# ports) with a real subscriber: the payloads field by field against the rows
# on standard output, each topic's sequence numbers from 1 and each run's own
# identifier, the retained status online and offline and the last will, Home
# Assistant discovery; the broker stopped in the middle of a run and started
# again: no gap in the sequence numbers, "online" again and retained for a new
# subscriber, the line's pace unchanged; the module's line lost and found
# again: "offline" and "online"; a queue too small: the dropped messages
# counted and published; a wrong password, an unknown host and a port with
# nothing listening: a clear message within seconds while the readings and the
# log go on; options that can never work refused before the run; mqtts:// with
# the broker's CA, a clear refusal with another CA, and a TLS port with nothing
# listening told at once; the screens' live readings published, the
# publisher's messages kept off the screen until the terminal is restored.
# Usage: mqtt_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_build "$@"
skip_without mosquitto mosquitto_sub mosquitto_passwd jq openssl tmux
simulator=$(dirname "$program")/kv36sim
[ -x "$simulator" ] || { echo "FAIL: $simulator not built"; exit 1; }
broker=""
subscriber=""
reader=""
emulator=""
socket="kvtool36-mqtt-$$"
stop_all() {
    tmux -L "$socket" kill-server >/dev/null 2>&1
    for pid in $reader $emulator $subscriber $broker; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
}
make_work stop_all
export TZ=UTC0

# start_broker [CONFIG LINES...]: mosquitto on $port and, with tls=1, a TLS
# listener on $tls_port with this test's certificate (both chosen again on
# each try unless keep_port is set), persistent in $work/broker, its pid in
# $broker.
start_broker() {
    local tries
    for tries in 1 2 3 4 5; do
        if [ -z "${keep_port:-}" ]; then
            free_ports 2
            tls_port=${ports[1]}
        fi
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
            if [ -n "${tls:-}" ]; then
                echo "listener $tls_port 127.0.0.1"
                echo "cafile $work/ca.crt"
                echo "certfile $work/server.crt"
                echo "keyfile $work/server.key"
            fi
        } >"$work/broker.conf"
        [ "$*" = "" ] && echo "allow_anonymous true" >>"$work/broker.conf"
        mosquitto -c "$work/broker.conf" >>"$work/broker.log" 2>&1 &
        broker=$!
        listening() {
            (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null &&
                { [ -z "${tls:-}" ] || (exec 3<>"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null; }
        }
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
check "the sign-on's calibrations are events, counted from 1" \
    "$(grep "^$prefix/event " "$work/sub1" | cut -d' ' -f2- | jq -r .seq | tr '\n' ' ')" "1 2 "
run_ids=$(grep -v "^$prefix/status " "$work/sub1" | cut -d' ' -f2- | jq -r .run | sort -u)
[[ "$run_ids" =~ ^[0-9a-f]{32}$ ]] && pass "every payload of the run carries one identifier of 128 bits" ||
    fail "run identifiers: [$run_ids]"
check "retained status after the run" \
    "$(mosquitto_sub -h 127.0.0.1 -p "$port" -t "$prefix/status" -C 1 -W 3)" offline
grep -q "^kvtool36: connected to mqtt://127.0.0.1:$port, publishing to $prefix/" "$work/err1" &&
    pass "stderr: connected" || fail "stderr: [$(cat "$work/err1")]"

# 1a. Each topic counts its messages from 1 in every run, and each run has an
# identifier of its own: a scan run (calibration events and scan values) and
# two reading runs, one after the other, into one subscriber.
subscribe "$work/sub1a" "$prefix/#"
for run in scan read1 read2; do
    case $run in
        scan) arguments=(scan --scans 3 --format jsonl) ;;
        *) arguments=(read --count 3 --calibration-rows --format jsonl) ;;
    esac
    (cd "$work" && timeout 60 "$program" --simulate --mqtt "mqtt://127.0.0.1:$port" --mqtt-topic "$prefix" \
        "${arguments[@]}" >"$work/rows1a.$run" 2>/dev/null </dev/null)
done
sleep 0.5
kill "$subscriber"; wait "$subscriber" 2>/dev/null; subscriber=""
# "RUN TOPIC SEQ" a message, in their order of arrival.
grep -v "^$prefix/status " "$work/sub1a" | while read -r topic payload; do
    echo "$(jq -r .run <<<"$payload") ${topic##*/} $(jq -r .seq <<<"$payload")"
done >"$work/seq1a"
runs=$(cut -d' ' -f1 "$work/seq1a" | uniq)
check "three runs, three identifiers" "$(wc -l <<<"$runs"):$(sort -u <<<"$runs" | wc -l)" "3:3"
counted=1
k=0
for run in scan read1 read2; do
    k=$((k + 1))
    id=$(sed -n "${k}p" <<<"$runs")
    for topic in reading scan event; do
        case $topic in
            reading) rows=$(grep -c '"source":"live"' "$work/rows1a.$run") ;;
            scan) rows=$(grep -c '"source":"scan"' "$work/rows1a.$run") ;;
            event) rows=$(grep -c '"source":"[a-z-]* calibration"' "$work/rows1a.$run") ;;
        esac
        got=$(awk -v id="$id" -v topic="$topic" '$1 == id && $2 == topic { printf "%s ", $3 }' "$work/seq1a")
        expected=$( [ "$rows" -gt 0 ] && seq -s' ' 1 "$rows" | sed 's/$/ /')
        [ "$got" = "$expected" ] || { counted=0; echo "$run $topic: seq [$got], rows [$expected]"; }
    done
done
check "every topic of every run counts its messages from 1 to its rows" "$counted" 1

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
sleep 1
# A subscriber that comes after the restart has only the retained copy.
check "after the broker's restart a new subscriber reads the retained status" \
    "$(mosquitto_sub -h 127.0.0.1 -p "$port" -t "$prefix/status" -C 1 -W 3)" online
sleep 1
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

# 4b. The module's line lost and found again (read --reconnect on the
# emulator, stopped and started again on the same link): the status follows
# it, and the gap is an event.
start_emulator() {
    rm -f "$work/line"
    "$simulator" --link "$work/line" >"$work/emulator.out" 2>>"$work/emulator.err" &
    emulator=$!
    wait_until 500 test -e "$work/line"
}
stop_emulator() { kill "$emulator" && wait "$emulator" 2>/dev/null; emulator=""; }
prefix="lab/line"
status_now() { mosquitto_sub -h 127.0.0.1 -p "$port" -t "$prefix/status" -C 1 -W 2 2>/dev/null; }
status_is_now() { [ "$(status_now)" = "$1" ]; }
start_emulator
subscribe "$work/sub4b" "$prefix/#"
(cd "$work" && exec "$program" --com1 "$work/line" --mqtt "mqtt://127.0.0.1:$port" --mqtt-topic "$prefix" \
    read --reconnect >/dev/null 2>"$work/err4b" </dev/null) &
reader=$!
wait_until 1000 at_least "$work/sub4b" "^$prefix/reading " 3 || fail "the line: no readings [$(cat "$work/err4b")]"
stop_emulator
wait_until 1000 grep -q "waiting for the module" "$work/err4b" || fail "the line: not lost [$(cat "$work/err4b")]"
wait_until 300 status_is_now offline && pass "the line lost: offline, retained" ||
    fail "the line lost: status [$(status_now)]"
start_emulator
wait_until 2000 grep -q "the module answers again" "$work/err4b" || fail "the line: not found again [$(cat "$work/err4b")]"
wait_until 300 status_is_now online && pass "the line found again: online, retained" ||
    fail "the line found again: status [$(status_now)]"
kill -INT "$reader"; wait "$reader"; reader=""
sleep 0.5
kill "$subscriber"; wait "$subscriber" 2>/dev/null; subscriber=""
stop_emulator
check "the line: online, offline when lost, online when found, offline at the end" \
    "$(grep "^$prefix/status " "$work/sub4b" | cut -d' ' -f2 | tr '\n' ' ')" "online offline online offline "
check "the line: the gap is an event with the reason" \
    "$(grep "^$prefix/event " "$work/sub4b" | cut -d' ' -f2- | jq -r 'select(.source == "reconnect") | (.message | length > 0)')" true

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

# Refused before the run, status 2 with the reason and no file made: options
# that could never work.
printf 'not a certificate\n' >"$work/not-pem"
: >"$work/empty"
long_prefix=$(head -c 65528 /dev/zero | tr '\0' a)
refused_before_the_run "a password in the URL" \
    "the password does not go on the command line (mqtt://lab:***@127.0.0.1:$port), where every user of the machine can read it: put it in a file for --mqtt-password-file or in the environment as KVTOOL36_MQTT_PASSWORD" \
    --mqtt "mqtt://lab:secret@127.0.0.1:$port"
refused_before_the_run "a password file that is not there" "can't read $work/none: No such file or directory" \
    --mqtt "mqtt://lab@127.0.0.1:$port" --mqtt-password-file "$work/none"
refused_before_the_run "an empty password file" "can't use $work/empty: it is empty; its first line is the secret" \
    --mqtt "mqtt://lab@127.0.0.1:$port" --mqtt-password-file "$work/empty"
refused_before_the_run "a CA file that is not there" "--mqtt-ca-file: can't read $work/none: No such file or directory" \
    --mqtt "mqtts://127.0.0.1:$port" --mqtt-ca-file "$work/none"
refused_before_the_run "a CA file without a certificate" \
    "--mqtt-ca-file: $work/not-pem holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)" \
    --mqtt "mqtts://127.0.0.1:$port" --mqtt-ca-file "$work/not-pem"
refused_before_the_run "a prefix that is not UTF-8" "--mqtt-topic: the prefix is not UTF-8, as MQTT's topics must be" \
    --mqtt "mqtt://127.0.0.1:$port" --mqtt-topic $'lab/\xff'
refused_before_the_run "a prefix too long" "--mqtt-topic: the prefix has 65528 bytes; with /reading a topic takes at most 65535 bytes" \
    --mqtt "mqtt://127.0.0.1:$port" --mqtt-topic "$long_prefix"
refused_before_the_run "a prefix with a wildcard" \
    "--mqtt-topic: a topic prefix takes no '+' or '#' (wildcards for subscribers) and no leading or trailing '/', not 'lab/+/x'" \
    --mqtt "mqtt://127.0.0.1:$port" --mqtt-topic 'lab/+/x'
refused_before_the_run "a prefix under \$SYS" \
    "--mqtt-topic: topics that begin with '\$' are the broker's own (such as \$SYS/...) and are not passed on to subscribers; take another prefix than '\$SYS/lab'" \
    --mqtt "mqtt://127.0.0.1:$port" --mqtt-topic '$SYS/lab'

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
tls=1 start_broker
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
# A TLS port with nothing listening: the refusal told at once, in a run
# shorter than the wait for an answer.
free_port
start=$(date +%s%N)
(cd "$work" && timeout 60 "$program" --simulate --mqtt "mqtts://127.0.0.1:$port" --mqtt-ca-file "$work/ca.crt" \
    read --duration 2 >/dev/null 2>"$work/err11" </dev/null)
status=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
check "mqtts with nothing listening: status 0" "$status" 0
grep -q "^kvtool36: MQTT broker mqtts://127.0.0.1:$port: Connection refused; readings go on" "$work/err11" &&
    pass "mqtts with nothing listening: Connection refused, in a run of $elapsed ms" ||
    fail "mqtts with nothing listening: [$(cat "$work/err11")]"

finish mqtt
