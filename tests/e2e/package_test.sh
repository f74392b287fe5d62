#!/usr/bin/env bash
# The installation: `cmake --install` into a scratch prefix and the Debian
# package (CPack) unpacked into a scratch root, each with both programs and
# their manual pages, and the installed programs run from there.
# Usage: package_test.sh BUILD_DIRECTORY
set -uo pipefail

build=$(cd "${1:?usage: package_test.sh BUILD_DIRECTORY}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project(kvtool36 VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
for tool in cpack dpkg-deb; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is not installed"; exit 1; }
done

work=$(mktemp -d)
simulator=
cleanup() {
    [ -n "$simulator" ] && kill "$simulator" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAIL: $1"; }
check() { if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected [$3], got [$2]"; fi; }

# The programs and manual pages under one installed tree, run from there.
check_tree() {
    local where=$1 bin=$2 man=$3
    check "$where: kvtool36 --version" "$("$bin/kvtool36" --version 2>&1)" "kvtool36 $version"
    check "$where: kv36sim --version" "$("$bin/kv36sim" --version 2>&1)" "kv36sim $version"
    "$bin/kvtool36" --list-ports >"$work/ports" 2>&1
    check "$where: kvtool36 --list-ports exits 0" "$?" "0"
    for page in kvtool36.1 kv36sim.1; do
        if [ ! -f "$man/$page" ]; then
            fail "$where: $man/$page missing"
        elif command -v man >/dev/null 2>&1; then
            local warnings
            warnings=$(MANWIDTH=80 man --warnings -l "$man/$page" 2>&1 >/dev/null)
            check "$where: $page renders without warnings" "$warnings" ""
        else
            pass "$where: $page installed"
        fi
    done
    # The installed emulator offers its device and runs until told to stop.
    "$bin/kv36sim" >"$work/sim.out" 2>&1 &
    simulator=$!
    local i
    for i in $(seq 1 200); do [ -s "$work/sim.out" ] && break; sleep 0.01; done
    local device
    device=$(head -n 1 "$work/sim.out")
    if [ -c "$device" ]; then pass "$where: kv36sim offers $device"; else fail "$where: kv36sim printed [$device]"; fi
    kill -TERM "$simulator"
    wait "$simulator"
    check "$where: kv36sim stops on SIGTERM with status 0" "$?" "0"
    simulator=
}

# cmake --install into a scratch prefix.
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1
check "cmake --install succeeds" "$?" "0"
check_tree "prefix" "$work/prefix/bin" "$work/prefix/share/man/man1"

# The Debian package, built from this build into a scratch directory.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package") \
    >"$work/cpack.log" 2>&1
check "cpack builds the package" "$?" "0"
deb=$(ls "$work"/package/kvtool36_"$version"_*.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ]; then
    fail "no package in $work/package: $(tail -n 5 "$work/cpack.log")"
else
    check "package name" "$(dpkg-deb -f "$deb" Package)" "kvtool36"
    check "package version" "$(dpkg-deb -f "$deb" Version)" "$version"
    depends=$(dpkg-deb -f "$deb" Depends)
    case "$depends" in
        *libncurses*) pass "depends on ncurses: $depends" ;;
        *) fail "depends lacks ncurses: [$depends]" ;;
    esac
    files=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' | sort | tr '\n' ' ')
    check "package contents" "$files" \
        "./usr/bin/kv36sim ./usr/bin/kvtool36 ./usr/share/man/man1/kv36sim.1 ./usr/share/man/man1/kvtool36.1 "
    dpkg-deb -x "$deb" "$work/root"
    check_tree "package" "$work/root/usr/bin" "$work/root/usr/share/man/man1"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
