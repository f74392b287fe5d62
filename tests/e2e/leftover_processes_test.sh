#!/usr/bin/env bash
# A test that fails or is stopped leaves no process behind: the dashboard's
# browser test with a Chromium that cannot start fails (it is not skipped)
# and stops its chromedriver; stopped with SIGTERM in the middle of its run,
# it stops its driver, browser and server. Every process a run starts carries
# a mark in its environment, looked for afterwards.
# Usage: leftover_processes_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_build "$@"
skip_without python3 chromium chromedriver
here=$(cd "$(dirname "$0")" && pwd)
build=$(dirname "$program")
mark="KV_LEFTOVER_MARK=$$-$RANDOM"
# marked_processes: the processes whose environment holds $mark, one a line.
marked_processes() {
    grep -lsxzF -- "$mark" /proc/[0-9]*/environ | sed 's|^/proc/\([0-9]*\)/environ$|\1|'
}
stop_marked() {
    local pid
    for pid in $(marked_processes); do kill -KILL "$pid" 2>/dev/null; done
}
make_work stop_marked
# none_left: succeeds when no marked process remains (they may take a moment
# to go after their parent has waited for them).
none_left() { [ -z "$(marked_processes)" ]; }
left_over() {
    local pid
    for pid in $(marked_processes); do echo "  left: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"; done
}

# A Chromium that cannot start.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "chromium: cannot start" >&2\nexit 1\n' >"$work/bin/chromium"
chmod +x "$work/bin/chromium"
env "$mark" PATH="$work/bin:$PATH" timeout 120 python3 "$here/serve_browser_test.py" "$build" \
    "$work/shot.png" >"$work/out1" 2>&1
check "a Chromium that cannot start: the test fails" "$?" 1
check_that "a Chromium that cannot start: says so" grep -q "^FAIL: the browser did not start" "$work/out1"
if wait_until 500 none_left; then pass "a Chromium that cannot start: no process left"; else
    fail "a Chromium that cannot start: processes left"
    left_over
fi

# Stopped from outside once the dashboard runs in the browser.
# The signal goes to the test alone, as to a script that is stopped.
env "$mark" python3 -u "$here/serve_browser_test.py" "$build" "$work/shot.png" >"$work/out2" 2>&1 &
tester=$!
if wait_until 6000 grep -q '^ok: ' "$work/out2"; then
    kill -TERM "$tester"
    wait "$tester"
    check "stopped with SIGTERM: the status of the signal" "$?" 143
    if wait_until 500 none_left; then pass "stopped with SIGTERM: no process left"; else
        fail "stopped with SIGTERM: processes left"
        left_over
    fi
else
    fail "the browser test did not get going: $(tail -3 "$work/out2")"
    kill -TERM "$tester" 2>/dev/null
    wait "$tester"
fi

finish
