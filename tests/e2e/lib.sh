# shellcheck shell=bash
# The helpers every end-to-end script shares, sourced by each of them: the
# verdicts and their counts, the checks that stop a run whose tools or
# program are missing (a run that checked nothing must not pass), a scratch
# directory removed at the end, polling, and the summary whose status is the
# script's.

# Daemons such as mosquitto go to the system's sbin directories, which the
# PATH of a user who is not root leaves out: a tool is found there too.
for e2e_dir in /usr/local/sbin /usr/sbin /sbin; do
    case ":$PATH:" in
        *":$e2e_dir:"*) ;;
        *) PATH="$PATH:$e2e_dir" ;;
    esac
done
unset e2e_dir

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAIL: $1"; }
# check NAME ACTUAL EXPECTED
check() { if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected [$3], got [$2]"; fi; }
# check_that NAME COMMAND...: ok when the command succeeds.
check_that() {
    local name=$1
    shift
    if "$@"; then pass "$name"; else fail "$name"; fi
}

# require_tool TOOL [MESSAGE]: ends the run, failed, without TOOL, saying
# MESSAGE ("TOOL is not installed" unless told).
require_tool() {
    command -v "$1" >/dev/null 2>&1 && return 0
    echo "FAIL: ${2:-$1 is not installed}"
    exit 1
}
# skip_without TOOL...: ends the run as skipped (status 77, which ctest
# counts as skipped for the scripts that declare it) when a tool is not
# installed at all; scripts/install-deps test installs them, so in CI they run.
skip_without() {
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "skipped: $tool is not installed (scripts/install-deps test installs it)"
            exit 77
        fi
    done
}
# use_build BUILD_DIRECTORY: $program, the kvtool36 built there; ends the
# run, failed, when it was not built.
use_build() {
    local build=${1:?usage: $(basename "$0") BUILD_DIRECTORY}
    program=$(cd "$build" && pwd)/kvtool36
    [ -x "$program" ] && return 0
    echo "FAIL: $program not built"
    exit 1
}

# make_work [CLEANUP_FUNCTION]: a scratch directory in $work, removed when the
# script ends, after CLEANUP_FUNCTION has run.
make_work() {
    work=$(mktemp -d)
    e2e_cleanup=${1:-}
    trap e2e_end EXIT
}
e2e_end() {
    [ -n "$e2e_cleanup" ] && "$e2e_cleanup"
    rm -rf "$work"
}

# wait_until TRIES COMMAND...: tries the command every 10 ms until it succeeds,
# TRIES times at the most.
wait_until() {
    local tries=$1 _
    shift
    for _ in $(seq 1 "$tries"); do
        "$@" && return 0
        sleep 0.01
    done
    return 1
}

# finish [LABEL]: the counts; succeeds only when no check failed.
finish() {
    echo "${1:+$1: }$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

# free_ports COUNT: COUNT different TCP ports on 127.0.0.1 that nothing
# listens on now, in the array $ports and the first in $port. They lie below
# the kernel's range of ephemeral ports, which the outgoing connections of
# every program on the machine take from; a server started on one may still
# lose a race for it, so start_* helpers choose them all again on each try.
free_ports() {
    local count=$1 low _ bottom candidate chosen
    read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
    bottom=10000
    [ "$low" -gt $((bottom + 1000)) ] || bottom=1024
    ports=()
    for _ in $(seq 1 200); do
        candidate=$((bottom + (RANDOM * 32768 + RANDOM) % (low - bottom)))
        for chosen in "${ports[@]}"; do [ "$chosen" = "$candidate" ] && continue 2; done
        (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null && continue
        ports+=("$candidate")
        if [ "${#ports[@]}" -eq "$count" ]; then
            port=${ports[0]}
            return 0
        fi
    done
    echo "FAIL: no $count free ports found below $low"
    exit 1
}
# free_port: one such port, in $port.
free_port() { free_ports 1; }

# refused_before_the_run NAME EXPECTED OPTION...: `kvtool36 --simulate OPTION... read` with a
# --log in $work is refused before the run, with status 2 and "kvtool36:
# EXPECTED" as the first line of its standard error, and leaves no log file.
refused_before_the_run() {
    local name=$1 expected=$2
    shift 2
    rm -f "$work/refused.csv"
    (cd "$work" && timeout 20 "$program" --simulate --log "$work/refused.csv" "$@" read --count 1 \
        >/dev/null 2>"$work/refused.err" </dev/null)
    local status=$?
    check "refused, $name: status 2 and the reason" "$status:$(head -n 1 "$work/refused.err")" "2:kvtool36: $expected"
    [ ! -e "$work/refused.csv" ] && pass "refused, $name: no log file" || fail "refused, $name: the log file was made"
}
