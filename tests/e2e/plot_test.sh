#!/usr/bin/env bash
# kvtool36 plot, as the built program runs it: without a terminal (TERM
# unset, output to files), a data log becomes a well-formed SVG with status
# 0; a missing --output and a file that is not a log give status 2 and the
# reason, and write nothing; a log with a line for every row plots in a
# bounded memory.
# Usage: plot_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_build "$@"
make_work

header='time,source,scan,channel,control,count,volts,gain,word_length,polarity,sample_rate_hz,averaging,message'
printf '%s\r\n' "$header" \
    '2026-12-24T09:00:00.000+01:00,live,,1,0,100,-1.5,1,24,bipolar,10,0,' \
    '2026-12-24T09:00:10.000+01:00,live,,1,0,100,0.5,1,24,bipolar,10,0,' \
    '2026-12-24T09:00:20.000+01:00,scan,1,2,0,100,1.25,1,24,bipolar,10,0,' >"$work/run.csv"
echo "not a log" >"$work/letter.txt"

wrote_plot() {
    (cd "$work" && env -u TERM "$program" plot run.csv --output run.svg >out 2>err </dev/null) &&
        [ ! -s "$work/err" ] && grep -q "wrote run.svg: 2 lines, 3 readings" "$work/out"
}
check_that "plot: status 0 and what it wrote, without a terminal" wrote_plot
well_formed() {
    command -v xmllint >/dev/null || { echo "xmllint (libxml2-utils): scripts/install-deps"; return 1; }
    xmllint --noout "$work/run.svg" && [ "$(grep -c '<polyline ' "$work/run.svg")" = 2 ]
}
check_that "plot: a well-formed SVG with a line per series" well_formed

# refused EXPECTED_MESSAGE ARGUMENTS...: status 2, the reason, nothing written.
refused() {
    local expected=$1
    shift
    rm -f "$work/out" "$work/err" "$work/none.svg"
    (cd "$work" && "$program" plot "$@" >out 2>err </dev/null)
    local status=$?
    [ "$status" = 2 ] && grep -qF -- "$expected" "$work/err" && [ ! -s "$work/out" ] &&
        [ ! -e "$work/none.svg" ] || { echo "status [$status], err [$(cat "$work/err")]"; return 1; }
}
check_that "no --output: status 2 and the reason" refused "--output FILE.svg is missing" run.csv
check_that "not a log: status 2 and the reason" \
    refused "letter.txt line 1: not a data log" letter.txt --output none.svg

# A log with a new source in every row (300,000 rows, 23 MB) plots within
# the memory of any other: the first lines drawn, the readings of the rest
# counted on stderr.
awk 'BEGIN {
    printf "%s\r\n", "'"$header"'"
    for (i = 0; i < 300000; i++)
        printf "2026-12-24T%02d:%02d:%02d.%03d+01:00,source %d,,%d,0,100,%.3f,1,24,bipolar,10,0,\r\n",
            9 + int(i / 36000), int(i / 600) % 60, int(i / 10) % 60, (i % 10) * 100, i, i % 8, (i % 100) / 100
}' >"$work/sources.csv"
many_sources() {
    (cd "$work" && ulimit -v 60000 && "$program" plot sources.csv --output sources.svg >out 2>err </dev/null) &&
        grep -q "^kvtool36: sources.csv: 299968 readings not drawn: a plot draws the first 32 lines" "$work/err" &&
        grep -q "wrote sources.svg: 32 lines, 32 readings" "$work/out" ||
        { echo "status [$?], out [$(cat "$work/out")], err [$(cat "$work/err")]"; return 1; }
}
check_that "a new source in every row: plotted in 60 MB of memory" many_sources

finish
