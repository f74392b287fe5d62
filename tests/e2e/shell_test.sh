#!/usr/bin/env bash
# The built program in a real 80 x 25 terminal (tmux): a start without a
# configuration file, the serial communication menu to the character, the exit
# dialogue writing the default file, Ctrl-C, SIGTERM, SIGHUP and a crash, live
# readings from the built-in emulator and their data log, a short scan and its
# table, a terminal too small, and the command line's refusals.
# Usage: shell_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

require_tool tmux "tmux is not installed (scripts/install-deps installs it)"
use_build "$@"

socket="kvtool36-shell-$$"
tmux_() { tmux -L "$socket" "$@"; }
stop_tmux() { tmux_ kill-server >/dev/null 2>&1; }
make_work stop_tmux

# The screen as 25 lines of exactly 80 characters.
screen() { tmux_ capture-pane -p -t kv | awk '{ printf "%-80s\n", $0 }'; }
row() { screen | sed -n "$1p"; }
on_screen() { tmux_ capture-pane -p -t kv 2>/dev/null | grep -qF -- "$1"; }
# Waits up to about five seconds for a text anywhere on the screen.
wait_for() { wait_until 500 on_screen "$1"; }
# The same for up to about twenty seconds (a scan start signs on, calibrates
# and waits for its first record).
wait_long_for() { wait_until 2000 on_screen "$1"; }
wait_for_file() { wait_until 500 test -s "$1"; }
# Starts the program in the work directory; its exit status and the terminal's
# modes afterwards land in files there.
start() {
    rm -f "$work/status" "$work/modes"
    tmux_ new-session -d -s kv -x 80 -y 25 \
        "ulimit -c 0; cd '$work' && '$program' $*; echo \$? > '$work/status.tmp'; stty -a > '$work/modes'; mv '$work/status.tmp' '$work/status'; sleep 60"
}
stop_session() { tmux_ kill-session -t kv >/dev/null 2>&1; }
pad() { printf '%-80s' "$1"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# The program's process: the child of the pane's shell.
program_pid() { pgrep -P "$(tmux_ display-message -p -t kv '#{pane_pid}')" -x kvtool36; }

# --- The command line refuses before touching the terminal -------------------
for arguments in "--bogus" "--com1" "--com2 --simulate"; do
    # shellcheck disable=SC2086
    "$program" $arguments </dev/null >"$work/out" 2>"$work/err"
    status=$?
    check "'$arguments' exits with status 2" "$status" "2"
    if grep -q "^Usage: kvtool36" "$work/err" && [ ! -s "$work/out" ]; then
        pass "'$arguments' prints the usage on stderr only"
    else
        fail "'$arguments' usage: stdout [$(cat "$work/out")] stderr [$(cat "$work/err")]"
    fi
done
"$program" --help >"$work/out" 2>&1
check "--help exits with status 0" "$?" "0"
grep -q "^Usage: kvtool36" "$work/out" && pass "--help prints the usage" || fail "--help output"

# --- A start with no configuration file ---------------------------------------
launched=$(date +%s%N)
start
if wait_for "Unable to read KVTOOL36.CFG"; then
    shown=$(date +%s%N)
    echo "measured: start-up to the first drawn screen $(((shown - launched) / 1000000)) ms" \
        "(tmux start and 10 ms screen polling included)"
    check "row 1 is the read-failure message" "$(row 1)" \
        "$(pad "Unable to read KVTOOL36.CFG file, press any key to continue")"
else
    fail "no read-failure message; screen: $(screen)"
fi

tmux_ send-keys -t kv x
if wait_for "SERIAL COMMUNICATION  MENU"; then
    check "row 6" "$(row 6)" "$(pad "                     SERIAL COMMUNICATION  MENU")"
    check "row 10" "$(row 10)" "$(pad "                   1) Baud Rate              9600")"
    check "row 12" "$(row 12)" "$(pad "                   2) Serial port            COM1:")"
    check "row 14" "$(row 14)" "$(pad "                   3) Input buffer           512  bytes")"
    check "row 16" "$(row 16)" "$(pad "                   4) Serial check")"
    check "row 18" "$(row 18)" "$(pad "               Enter) Start")"
    check "row 20" "$(row 20)" "$(pad "                 Esc) Exit program")"
    blank=$(pad "")
    for r in 1 2 3 4 5 7 8 9 11 13 15 17 19 21 22 23 24 25; do
        [ "$(row "$r")" = "$blank" ] || fail "row $r is not blank: [$(row "$r")]"
    done
    pass "every other row is blank"
else
    fail "no menu after the key; screen: $(screen)"
fi

pid=$(program_pid)
if [ -n "$pid" ]; then
    before=$(cpu_ticks "$pid")
    sleep 2
    after=$(cpu_ticks "$pid")
    ticks=$((after - before))
    echo "measured: CPU while waiting for a key: $ticks ticks of $(getconf CLK_TCK)/s in 2 s"
    # A spinning wait would take about 200 ticks here.
    [ "$ticks" -le 10 ] && pass "waiting for a key costs no CPU" || fail "CPU while idle: $ticks"
else
    fail "the program's process was not found"
fi

tmux_ send-keys -t kv Escape
wait_for "SAVE CONFIGURATION DATA ? (Y/N)" && pass "Esc asks the save question" ||
    fail "no save question; screen: $(screen)"
check "the save question's row" "$(row 12)" "$(pad "                   SAVE CONFIGURATION DATA ? (Y/N)")"
tmux_ send-keys -t kv y
wait_for "EXIT PROGRAM ? (Y/N)" && pass "y (lower case) saves and asks the exit question" ||
    fail "no exit question; screen: $(screen)"
tmux_ send-keys -t kv Y
if wait_for_file "$work/status"; then
    check "Esc Y Y ends with status 0" "$(cat "$work/status")" "0"
    printf '0,135,161,7,2,0\r\n0,0,"COM1:",512,1,0,1,10.00064,128\r\n0,0,0,0,0,0\r\n0\r\n0,0,0,1,0,0\r\n' \
        >"$work/expected.cfg"
    if cmp -s "$work/expected.cfg" "$work/KVTOOL36.CFG"; then
        pass "KVTOOL36.CFG holds exactly the five default lines"
    else
        fail "KVTOOL36.CFG differs: $(od -c "$work/KVTOOL36.CFG" 2>&1 | head -8)"
    fi
    grep -q -- " icanon" "$work/modes" && grep -q -- " echo " "$work/modes" &&
        pass "the terminal is restored after the end" || fail "terminal modes: $(cat "$work/modes")"
else
    fail "the program did not end after Esc Y Y; screen: $(screen)"
fi
stop_session

# --- Ctrl-C ends at once, cleanly, saving nothing ---------------------------
cp "$work/KVTOOL36.CFG" "$work/saved.cfg"
start
if wait_for "SERIAL COMMUNICATION  MENU"; then
    pass "a start with the file goes straight to the menu"
    # Ctrl-S is a key like any other: it must not stop the screen.
    tmux_ send-keys -t kv C-s
    tmux_ send-keys -t kv 1 2
    wait_for "COM2:" && pass "the screen still changes after Ctrl-S" ||
        fail "keys 1 and 2 after Ctrl-S did not show on the menu; screen: $(screen)"
    check "key 1 moved the rate on" "$(row 10)" "$(pad "                   1) Baud Rate              4800")"
    tmux_ send-keys -t kv C-c
    if wait_for_file "$work/status"; then
        check "Ctrl-C ends with status 130" "$(cat "$work/status")" "130"
        cmp -s "$work/saved.cfg" "$work/KVTOOL36.CFG" && pass "Ctrl-C saved nothing" ||
            fail "Ctrl-C changed KVTOOL36.CFG"
        grep -q -- " icanon" "$work/modes" && grep -q -- " echo " "$work/modes" &&
            grep -q -- " ixon" "$work/modes" &&
            pass "the terminal is restored after Ctrl-C, flow control too" ||
            fail "terminal modes: $(cat "$work/modes")"
    else
        fail "Ctrl-C did not end the program; screen: $(screen)"
    fi
else
    fail "no menu on the second start; screen: $(screen)"
fi
stop_session

# --- Live readings from the built-in emulator ---------------------------------
start --simulate
if wait_for "SERIAL COMMUNICATION  MENU"; then
    tmux_ send-keys -t kv Enter
    if wait_for "Chan= 7"; then
        pass "Enter shows live readings from the emulator"
        screen | grep -q "^ *COUNT  *VOLTS" && pass "the live screen has its heading" ||
            fail "no live heading; screen: $(screen)"
        tmux_ send-keys -t kv Escape
        wait_for "SERIAL COMMUNICATION  MENU" && pass "Esc in the live screen returns to the menu" ||
            fail "no menu after Esc; screen: $(screen)"
        # Ctrl-C while readings stream in: the same clean end.
        tmux_ send-keys -t kv Enter
        wait_for "Chan= 7" || fail "the second start of the live screen showed no readings"
        tmux_ send-keys -t kv C-c
        if wait_for_file "$work/status"; then
            check "Ctrl-C in the live screen ends with status 130" "$(cat "$work/status")" "130"
            grep -q -- " icanon" "$work/modes" && pass "the terminal is restored" ||
                fail "terminal modes: $(cat "$work/modes")"
        else
            fail "Ctrl-C did not end the live screen; screen: $(screen)"
        fi
    else
        fail "no live readings after Enter; screen: $(screen)"
    fi
else
    fail "no menu with --simulate; screen: $(screen)"
fi
stop_session

# --- The data log of a live run -----------------------------------------------
start --simulate --log "'$work/run.csv'"
if wait_for "SERIAL COMMUNICATION  MENU" && tmux_ send-keys -t kv Enter && wait_for "Chan= 7"; then
    shown=$(row 3)
    tmux_ send-keys -t kv C-c
    wait_for_file "$work/status" || fail "Ctrl-C did not end the logged run"
    check "the log starts with its header" "$(head -n 1 "$work/run.csv")" \
        "$(printf 'time,source,scan,channel,control,count,volts,gain,word_length,polarity,sample_rate_hz,averaging,message\r')"
    check "the entry's system calibration is logged first" \
        "$(sed -n '2,3p' "$work/run.csv" | cut -d, -f2,4 | tr '\r\n' ' ')" \
        "offset calibration,7 full-scale calibration,6 "
    # The first data row's count and volts, as the screen showed them.
    count=$(printf '%s' "${shown:0:11}" | tr -d ' ,')
    volts=$(printf '%s' "${shown:11:12}" | tr -d ' ')
    if grep -qE "^[0-9T:.+-]+,live,,7,0,$count,$volts,1,24,bipolar," "$work/run.csv"; then
        pass "the live reading on row 3 is a row of the log"
    else
        fail "no log row for [$shown]: $(head -n 6 "$work/run.csv")"
    fi
else
    fail "no live readings with --log; screen: $(screen)"
fi
stop_session

# --- A short scan from the live screen, and its table ------------------------
start --simulate
if wait_for "SERIAL COMMUNICATION  MENU" && tmux_ send-keys -t kv Enter && wait_for "Chan= 7"; then
    tmux_ send-keys -t kv N
    if wait_for "SCANNING  CONFIGURATION"; then
        pass "N on the live screen opens the scanning configuration screen"
        # A normal scan of one code on each of the six channels, every 3 s.
        tmux_ send-keys -t kv 7
        wait_for "7) Scan type: Normal" || fail "key 7 did not choose the normal scan"
        tmux_ send-keys -t kv 6
        wait_for "Enter scan interval" || fail "key 6 did not ask for the interval"
        tmux_ send-keys -t kv 3 Enter
        # 3 s is 11718 periods of the 9600-baud interval clock.
        wait_for "6) Scan Interval       2.9998 seconds" && pass "the interval is put on the clock grid" ||
            fail "the interval was not taken; screen: $(screen)"
        check "the footer counts six data points" "$(row 25)" \
            "$(pad "              Esc) To continue       data points per scan 6")"
        tmux_ send-keys -t kv Enter
        if wait_long_for "Scans completed                    1.00"; then
            pass "the scan runs and its progress counts the first scan"
            check "bytes per scan" "$(row 12)" "$(pad "         Bytes expected per scan           20")"
            tmux_ send-keys -t kv x
            if wait_long_for "SCAN      1  of"; then
                check "the table's heading" "$(row 1)" \
                    "$(pad " CC     chan 0       chan 1       chan 2       chan 3       chan 4       chan 5")"
                # Channel c carries 0.5 V x (c + 1) at code 0, noise aside; the
                # cells stand 13 columns apart from column 4.
                if row 3 | grep -qE '^ 0( {5}[0-9]\.[0-9]{6}){6} *$' &&
                    row 3 | awk '{ for (c = 0; c < 6; c++) { d = $(c + 2) - 0.5 * (c + 1);
                                   if (d < -0.001 || d > 0.001) exit 1 } }'; then
                    pass "the first scan's readings stand in row 3"
                else
                    fail "row 3: [$(row 3)]"
                fi
                tmux_ send-keys -t kv Escape
                wait_for "SCANNING  CONFIGURATION" && pass "Esc in the table returns to the configuration" ||
                    fail "no configuration screen after the table; screen: $(screen)"
                tmux_ send-keys -t kv Escape
                wait_long_for "Chan= 7" && pass "Esc returns to live readings" ||
                    fail "no live readings after the scanning screens; screen: $(screen)"
            else
                fail "no table after the stop; screen: $(screen)"
            fi
        else
            fail "the scan did not count a scan; screen: $(screen)"
        fi
    else
        fail "N opened no scanning screen; screen: $(screen)"
    fi
    tmux_ send-keys -t kv C-c
    wait_for_file "$work/status" && check "Ctrl-C after the scan ends with status 130" \
        "$(cat "$work/status")" "130" || fail "Ctrl-C did not end the program after the scan"
else
    fail "no live readings before the scan; screen: $(screen)"
fi
stop_session

# --- A terminal that is too small, then large enough again -------------------
start
if wait_for "SERIAL COMMUNICATION  MENU"; then
    tmux_ resize-window -t kv -x 60 -y 20
    wait_for "needs at least 80 x 25" && pass "a 60 x 20 terminal shows the size message" ||
        fail "no size message; screen: $(screen)"
    tmux_ resize-window -t kv -x 12 -y 2
    wait_for "80 x 25." && pass "a 12 x 2 terminal still names the size needed" ||
        fail "no size in a 12 x 2 terminal; screen: $(screen)"
    tmux_ resize-window -t kv -x 80 -y 25
    wait_for "SERIAL COMMUNICATION  MENU" && pass "80 x 25 again shows the menu" ||
        fail "the menu did not come back; screen: $(screen)"
    # A termination request from outside takes the same clean way out.
    kill -TERM "$(program_pid)"
    if wait_for_file "$work/status"; then
        check "SIGTERM ends with status 143" "$(cat "$work/status")" "143"
        grep -q -- " icanon" "$work/modes" && pass "the terminal is restored after SIGTERM" ||
            fail "terminal modes: $(cat "$work/modes")"
    else
        fail "SIGTERM did not end the program"
    fi
else
    fail "no menu before the resize; screen: $(screen)"
fi
stop_session

# --- A hang-up, and a crash, still give the terminal back ----------------------
for signal in HUP SEGV; do
    start
    if wait_for "SERIAL COMMUNICATION  MENU"; then
        kill -"$signal" "$(program_pid)"
        if wait_for_file "$work/status"; then
            expected=$((128 + $(kill -l "$signal")))
            check "SIG$signal ends with status $expected" "$(cat "$work/status")" "$expected"
            grep -q -- " icanon" "$work/modes" && grep -q -- " echo " "$work/modes" &&
                pass "the terminal is restored after SIG$signal" ||
                fail "terminal modes after SIG$signal: $(cat "$work/modes")"
        else
            fail "SIG$signal did not end the program"
        fi
    else
        fail "no menu before SIG$signal; screen: $(screen)"
    fi
    stop_session
done

finish e2e-shell
