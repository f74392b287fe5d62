#!/usr/bin/env bash
# The program refuses what it cannot work with before it touches the
# terminal: a terminal that cannot place the cursor (TERM=dumb, an unknown
# TERM), a trace file it cannot write, a log file it cannot open; and
# --list-ports lists and exits; a configuration file named with --config that
# cannot be used is refused.
# Runs the program on a pseudo-terminal (script) and checks that nothing
# reached the terminal but the message.
# Usage: refusals_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_build "$@"
require_tool script "script (bsdutils) is not installed"
make_work

# Runs the program on a pseudo-terminal with TERM set; its status lands in
# $work/status, everything it wrote to the terminal in $work/screen, its
# standard error in $work/err.
on_terminal() {
    local term=$1
    shift
    rm -f "$work/status" "$work/err"
    TERM=$term timeout 20 script -qec \
        "cd '$work' && '$program' $* 2>'$work/err'; echo \$? >'$work/status'" \
        "$work/typescript" >"$work/screen" </dev/null
}

for term in dumb kvtool36-no-such-terminal; do
    on_terminal "$term" --simulate
    status=$(cat "$work/status" 2>/dev/null)
    if [ "$status" = "1" ]; then pass "TERM=$term: status 1"; else fail "TERM=$term: status [$status]"; fi
    if grep -q "^kvtool36: .*TERM=$term" "$work/err"; then
        pass "TERM=$term: says why on stderr"
    else
        fail "TERM=$term: stderr [$(cat "$work/err")]"
    fi
    # Not one byte: the terminal was never taken over (stderr went to a file).
    if [ -z "$(tr -d ' \r\n' <"$work/screen")" ]; then
        pass "TERM=$term: nothing reached the terminal"
    else
        fail "TERM=$term: the terminal got [$(cat -v "$work/screen")]"
    fi
    [ ! -e "$work/KVTOOL36.CFG" ] && pass "TERM=$term: no configuration written" ||
        fail "TERM=$term: a configuration file was written"
done

# Runs the program with the arguments after the first three and checks that it
# ended with STATUS, said MESSAGE (a grep pattern) on stderr and left the
# terminal untouched.
refused() {
    local label=$1 expected=$2 message=$3
    shift 3
    on_terminal xterm "$@"
    status=$(cat "$work/status" 2>/dev/null)
    [ "$status" = "$expected" ] && pass "$label: status $expected" || fail "$label: status [$status]"
    if grep -q "$message" "$work/err"; then
        pass "$label: says why"
    else
        fail "$label: stderr [$(cat "$work/err")]"
    fi
    [ -z "$(tr -d ' \r\n' <"$work/screen")" ] && pass "$label: the terminal was not touched" ||
        fail "$label: the terminal got [$(cat -v "$work/screen")]"
}

# A trace file that cannot be written: refused before the terminal, with the reason.
refused "unwritable trace" 1 \
    "^kvtool36: can't write the trace file $work/no-such-directory/trace.txt: No such file or directory" \
    --simulate --trace "$work/no-such-directory/trace.txt"

# A log file that cannot be opened: the same, with status 2.
refused "log in a missing directory" 2 \
    "^kvtool36: can't open the log file $work/no-such-directory/log.csv: No such file or directory" \
    --simulate --log "$work/no-such-directory/log.csv"
refused "log on a directory" 2 "^kvtool36: can't open the log file $work: Is a directory" \
    --simulate --log "$work"

# A configuration file named with --config that cannot be used: refused
# before the terminal with status 2 and the reason, the line and field at
# fault for one that breaks the limits.
refused "--config of a missing file" 2 \
    "^kvtool36: can't read the configuration file $work/none.cfg: there is no such file" \
    --simulate --config "$work/none.cfg"
printf '0,135,161,9,2,0\r\n0,0,"COM1:",512,1,0,1,10.00064,128\r\n0,0,0,0,0,0\r\n0\r\n0,0,0,1,0,0\r\n' \
    >"$work/bad.cfg"
refused "--config of a file outside the limits" 2 \
    "^kvtool36: the configuration file $work/bad.cfg can't be used: line 1, field 4 (channel): 9 is not 0 to 7" \
    --simulate --config "$work/bad.cfg"

# --list-ports lists and exits, whatever the terminal.
TERM=dumb "$program" --list-ports >"$work/out" 2>"$work/err" </dev/null
status=$?
[ "$status" = "0" ] && pass "--list-ports: status 0" || fail "--list-ports: status [$status]"
if [ -s "$work/out" ] && [ ! -s "$work/err" ]; then
    pass "--list-ports: the list on stdout"
else
    fail "--list-ports: stdout [$(cat "$work/out")] stderr [$(cat "$work/err")]"
fi

finish
