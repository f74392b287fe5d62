#!/usr/bin/env bash
# What depends on being root, run as a user who is not: run as root (as CI
# is), the checks drop to the nobody account (setpriv), with copies of what
# they run in a folder it may read; run as another user, they run as that
# user. The serial port's own tests (a second opener refused, the holder
# named, a device that may not be opened), a port held by another kvtool36,
# and the end-to-end scripts' lookup of the tools a distribution puts in
# /usr/sbin (mosquitto) with a normal user's PATH. A root that cannot drop
# its privileges fails the test and says why; nothing is skipped.
# Usage: unprivileged_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_build "$@"
build=$(dirname "$program")
here=$(cd "$(dirname "$0")" && pwd)
make_work
for built in test_link kv36sim; do
    [ -x "$build/$built" ] || { echo "FAIL: $build/$built not built"; exit 1; }
done
# What the user runs, where it may read it; its scratch files go in $work/home.
mkdir -p "$work/bin" "$work/e2e" "$work/home"
cp "$build/test_link" "$build/kvtool36" "$build/kv36sim" "$work/bin/"
cp "$here/lib.sh" "$work/e2e/"
chmod -R a+rX "$work"
user_path=/usr/local/bin:/usr/bin:/bin

if [ "$(id -u)" -eq 0 ]; then
    require_tool setpriv "setpriv (util-linux) is not installed: root cannot drop to nobody"
    chown nobody "$work/home"
    as_user() {
        setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env -- \
            env -i PATH="$user_path" HOME="$work/home" TMPDIR="$work/home" "$@"
    }
    # The same in place of the shell, for a program started in the
    # background: $! is then the program itself, which the clean-up stops.
    exec_as_user() {
        exec setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env -- \
            env -i PATH="$user_path" HOME="$work/home" TMPDIR="$work/home" "$@"
    }
    if ! why=$(as_user id -u 2>&1) || [ "$why" != 65534 ]; then
        echo "FAIL: root cannot drop to the nobody account: $why"
        exit 1
    fi
    echo "running as nobody (dropped from root)"
else
    as_user() { env -i PATH="$user_path" HOME="$work/home" TMPDIR="$work/home" "$@"; }
    exec_as_user() { exec env -i PATH="$user_path" HOME="$work/home" TMPDIR="$work/home" "$@"; }
    echo "running as $(id -un)"
fi

# The serial port's tests, which open devices as this user.
(cd "$work/home" && as_user "$work/bin/test_link" --gtest_filter='PosixSerialPort.*' \
    --gtest_brief=1) >"$work/gtest.out" 2>&1
status=$?
failing=$(sed -n 's/^\[  FAILED  \] \(PosixSerialPort\.[A-Za-z0-9_]*\).*/\1/p' "$work/gtest.out" | sort -u | tr '\n' ' ')
check "the serial port's tests as a user who is not root: status (failing: ${failing:-none})" "$status" 0
check_that "the serial port's tests ran" grep -q '^\[  PASSED  \] [1-9]' "$work/gtest.out"

# The tools of the end-to-end scripts, looked up with the user's PATH.
found=$(cd "$work/home" && as_user bash -c 'source "$1" && skip_without mosquitto influxd && echo found' \
    lookup "$work/e2e/lib.sh" 2>&1)
check "mosquitto and influxd found with a normal user's PATH" "$found" found

# A port that another kvtool36 holds is refused at once, naming the holder.
cd "$work/home" || exit 1
(exec_as_user "$work/bin/kv36sim" >"$work/home/sim" 2>/dev/null) &
simulator=$!
holder=""
stop_both() { for pid in $holder $simulator; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done; }
e2e_cleanup=stop_both
wait_until 500 test -s "$work/home/sim"
device=$(head -1 "$work/home/sim")
(exec_as_user "$work/bin/kvtool36" --com1 "$device" read >/dev/null 2>"$work/home/holder.err" </dev/null) &
holder=$!
sleep 1
as_user timeout 30 "$work/bin/kvtool36" --com1 "$device" read --count 1 >/dev/null 2>"$work/home/err" </dev/null
check "a held port: status" "$?" 1
check_that "a held port: in use by another program" grep -q "in use by another program" "$work/home/err"
stop_both
# ([b]: the pattern does not match the check's own command line.)
check_that "nothing of the held port's programs is left running" \
    sh -c "! pgrep -f '$work/[b]in/' >/dev/null"

finish
