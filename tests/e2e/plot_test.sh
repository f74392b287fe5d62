#!/usr/bin/env bash
# kvtool36 plot, as the built program runs it: without a terminal (TERM
# unset, output to files), a data log becomes a well-formed SVG with status
# 0; a missing --output and a file that is not a log give status 2 and the
# reason, and write nothing.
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

finish
