#!/usr/bin/env bash
# Standard output and error that fail, for each kind of run that writes:
# output to a full device (/dev/full) or a closed descriptor ends with status
# 3 and the reason; output to a pipe whose reader has gone is the normal end
# of a pipe (status 0, nothing said); an error stream that is closed or whose
# reader has gone costs the messages only: the output is whole and the status
# that of the run. No run is killed by the broken pipe before it has done its
# work, and a closed error stream never sends messages into a file the run
# opens.
# Usage: write_failure_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_build "$@"
make_work
cd "$work" || exit 1
# A stored configuration: no note about a missing one on stderr.
"$program" config set channel 7 >/dev/null 2>&1 || { echo "FAIL: config set"; exit 1; }

header='time,source,scan,channel,control,count,volts,gain,word_length,polarity,sample_rate_hz,averaging,message'
# One row that cannot be read, so that plot has something to say on stderr.
printf '%s\r\n' "$header" \
    '2026-12-24T09:00:00.000+01:00,live,,1,0,100,-1.5,1,24,bipolar,10,0,' \
    'a row that is not one' \
    '2026-12-24T09:00:10.000+01:00,live,,1,0,100,0.5,1,24,bipolar,10,0,' >"$work/run.csv"

# The runs, by name; each writes to standard output, and plot to standard
# error as well.
declare -A runs=(
    [help]="--help"
    [version]="--version"
    [list-ports]="--list-ports"
    [read]="--simulate read --count 3"
    [info]="--simulate info"
    [config-show]="config show"
    [plot]="plot run.csv --output run.svg"
)
# What a run with working streams writes to standard output, as a line count
# (the readings' times differ from run to run).
declare -A lines
for name in "${!runs[@]}"; do
    # shellcheck disable=SC2086
    timeout 60 "$program" ${runs[$name]} >"$work/$name.out" 2>/dev/null </dev/null
    lines[$name]=$(wc -l <"$work/$name.out")
    check_that "$name: writes something when the streams work" test "${lines[$name]}" -gt 0
done

# dead_pipe_fd: a descriptor, in $dead, open for writing to a pipe whose
# reader has already exited.
dead_pipe_fd() {
    exec {dead}> >(exec true)
    wait $!
}

for name in "${!runs[@]}"; do
    # shellcheck disable=SC2206
    arguments=(${runs[$name]})
    run() { timeout 60 "$program" "${arguments[@]}" </dev/null; }

    rm -f run.svg
    run >/dev/full 2>"$work/err"
    check "$name, output to a full disk: status" "$?" 3
    check_that "$name, output to a full disk: the reason" \
        grep -q "^kvtool36: can't write to standard output: No space left on device$" "$work/err"

    run >&- 2>"$work/err"
    check "$name, output closed: status" "$?" 3
    check_that "$name, output closed: the reason" \
        grep -q "^kvtool36: can't write to standard output: Bad file descriptor$" "$work/err"

    dead_pipe_fd
    rm -f run.svg
    run >&"$dead" 2>"$work/err"
    check "$name, output to a pipe whose reader has gone: status" "$?" 0
    exec {dead}>&-
    if [ "$name" = plot ]; then
        check_that "$name, output to a pipe whose reader has gone: the plot is written" test -s run.svg
        check "$name, output to a pipe whose reader has gone: only the skipped row told" \
            "$(grep -vc 'skipped' "$work/err")" 0
    else
        check "$name, output to a pipe whose reader has gone: nothing told" "$(cat "$work/err")" ""
    fi

    for error_stream in closed dead-pipe; do
        rm -f run.svg
        if [ "$error_stream" = closed ]; then
            run >"$work/out" 2>&-
            status=$?
        else
            dead_pipe_fd
            run >"$work/out" 2>&"$dead"
            status=$?
            exec {dead}>&-
        fi
        check "$name, error stream $error_stream: status" "$status" 0
        check "$name, error stream $error_stream: the output whole" \
            "$(wc -l <"$work/out")" "${lines[$name]}"
        [ "$name" = plot ] && check_that "$name, error stream $error_stream: the plot is written" \
            test -s run.svg
    done
done

# A closed error stream does not lend its number to the log file: the log
# holds its header and rows, and not the note on the missing configuration.
rm -f "$work/log.csv" KVTOOL36.CFG
timeout 60 "$program" --simulate --log "$work/log.csv" read --count 2 >/dev/null 2>&- </dev/null
check "closed error stream and a log: status" "$?" 0
check "closed error stream and a log: no message in the log" "$(grep -c kvtool36 "$work/log.csv")" 0
check "closed error stream and a log: the readings in the log" "$(grep -c ',live,' "$work/log.csv")" 2

finish
