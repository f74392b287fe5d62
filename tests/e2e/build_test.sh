#!/usr/bin/env bash
# The build does only what it says. A tree configured without the tests
# (-DBUILD_TESTING=OFF, what `make` configures) looks for no GoogleTest, still
# configures where GoogleTest cannot be found, and links the programs without
# it; with the tests on and no GoogleTest, the configure says what to do.
# `make` and `make install` install no package: they only check, and the
# check never calls apt-get or sudo. scripts/install-deps installs for each
# target what that target needs and nothing of the others'. A bare configure
# builds the tests when GoogleTest is found and the programs alone when it is
# not, and says which. Where there is no dpkg-query the check looks for what
# the build uses (commands, pkg-config modules, headers) and names it.
# Usage: build_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
require_tool cmake
require_tool make
require_tool ninja "ninja is not installed (scripts/install-deps build installs it)"
make_work
generator=(-G Ninja)

# A configure without the tests, where GoogleTest cannot be found at all.
cmake -S "$source_dir" -B "$work/no-tests" "${generator[@]}" -DBUILD_TESTING=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/no-tests.log" 2>&1
check "without the tests: configures where GoogleTest cannot be found" "$?" "0"
# CMake names a -D variable that nothing read: find_package(GTest) never ran.
check_that "without the tests: GoogleTest is not looked for" \
    grep -q "CMAKE_DISABLE_FIND_PACKAGE_GTest" <(sed -n '/not used by the project/,$p' "$work/no-tests.log")
cmake -S "$source_dir" -B "$work/no-tests-found" "${generator[@]}" -DBUILD_TESTING=OFF \
    >"$work/no-tests-found.log" 2>&1
check "without the tests, GoogleTest installed: nothing of it in the cache" \
    "$?: $(grep -ci 'gtest' "$work/no-tests-found/CMakeCache.txt")" "0: 0"
targets=$(cmake --build "$work/no-tests" --target help 2>&1)
check_that "without the tests: the programs are targets" \
    grep -q "kvtool36" <<<"$targets"
check "without the tests: no test, seed replay or benchmark program" \
    "$(grep -cE 'test_|_seeds|_bench|kvtesting' <<<"$targets")" "0"
# The programs' link and compile lines, as the build would run them.
build_lines=$(ninja -C "$work/no-tests" -t commands kvtool36 kv36sim 2>&1)
check_that "without the tests: the programs' build lines are there" \
    grep -q "kvtool36_main.cpp" <<<"$build_lines"
check "without the tests: the programs build without GoogleTest" \
    "$(grep -ci 'gtest' <<<"$build_lines")" "0"

# The tests asked for, and no GoogleTest: refused with what to do.
cmake -S "$source_dir" -B "$work/tests" "${generator[@]}" -DBUILD_TESTING=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/tests.log" 2>&1
check "with the tests and no GoogleTest: the configure fails" "$?" "1"
check_that "with the tests and no GoogleTest: it names the way out" \
    grep -q "scripts/install-deps test" "$work/tests.log"

# A bare configure, as a newcomer types it, where GoogleTest cannot be found:
# the programs alone, and the configure says so.
cmake -S "$source_dir" -B "$work/bare" "${generator[@]}" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/bare.log" 2>&1
check "bare, no GoogleTest: configures" "$?" "0"
check_that "bare, no GoogleTest: says the programs are built without the tests" \
    grep -q "GoogleTest not found: the programs are built without the tests" "$work/bare.log"
targets=$(cmake --build "$work/bare" --target help 2>&1)
check_that "bare, no GoogleTest: the programs are targets" grep -q "kvtool36" <<<"$targets"
check "bare, no GoogleTest: no test, seed replay or test-world program" \
    "$(grep -cE 'test_|_seeds|kvtesting' <<<"$targets")" "0"
# What `cmake --build` builds: its default target.
build_lines=$(ninja -C "$work/bare" -t commands all 2>&1)
check_that "bare, no GoogleTest: the default target builds the programs" \
    grep -q "kvtool36_main.cpp" <<<"$build_lines"
check "bare, no GoogleTest: nothing of GoogleTest in the build" \
    "$(grep -ci 'gtest' <<<"$build_lines")" "0"

# A bare configure where GoogleTest is found builds the tests too, and says so;
# OFF given by hand afterwards stays, and a later bare configure keeps it.
cmake -S "$source_dir" -B "$work/bare-found" "${generator[@]}" >"$work/bare-found.log" 2>&1
check "bare, GoogleTest found: configures" "$?" "0"
check_that "bare, GoogleTest found: says the tests are built" \
    grep -q "GoogleTest found: the tests are built too" "$work/bare-found.log"
check_that "bare, GoogleTest found: the tests are targets" \
    grep -q "test_core" <(cmake --build "$work/bare-found" --target help 2>&1)
cmake -S "$source_dir" -B "$work/bare-found" -DBUILD_TESTING=OFF >/dev/null 2>&1
cmake -S "$source_dir" -B "$work/bare-found" >"$work/bare-again.log" 2>&1
check_that "bare after OFF by hand: the tests stay out" \
    grep -q "without the tests (-DBUILD_TESTING=OFF)" "$work/bare-again.log"
check "bare after OFF by hand: no test program" \
    "$(cmake --build "$work/bare-found" --target help 2>&1 | grep -c 'test_')" "0"

# `make`, `make install` and `make programs` as make would run them: the
# package script is run only to check, and nothing else installs.
for goal in all install programs; do
    dry=$(make -C "$source_dir" -n BUILD="$work/dry" "$goal" 2>&1)
    check "make $goal: the package script only checks" \
        "$(grep 'install-deps' <<<"$dry" | grep -vc -- '--check build')" "0"
    check "make $goal: no apt" "$(grep -cE 'apt-get|apt |dpkg -i|sudo' <<<"$dry")" "0"
done
# The targets that run something install what they run.
for goal in run test package bench fuzz; do
    dry=$(make -C "$source_dir" -n BUILD="$work/dry" FUZZ_BUILD="$work/dry-fuzz" \
        SANITIZE_BUILD="$work/dry-sanitize" "$goal" 2>&1)
    check_that "make $goal: installs what it needs first" \
        grep -q "^scripts/install-deps $goal\$" <<<"$dry"
done

# scripts/install-deps against stand-ins for dpkg-query (nothing installed),
# apt-get and sudo that note each call.
mkdir -p "$work/bin"
for tool in apt-get sudo; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
done
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho 0\n' >"$work/bin/id"
chmod +x "$work/bin/"*
deps() { PATH="$work/bin:$PATH" "$source_dir/scripts/install-deps" "$@"; }

deps --check build >"$work/check.out" 2>&1
check "install-deps --check: fails when packages are missing" "$?" "1"
check_that "install-deps --check: names what is missing and how to install it" \
    grep -q "scripts/install-deps build" "$work/check.out"
check "install-deps --check: calls neither apt-get nor sudo" "$(cat "$work/calls" 2>/dev/null)" ""

deps test >/dev/null 2>&1
check "install-deps test: installs exactly the test target's list" \
    "$(grep '^apt-get install' "$work/calls" | tr ' ' '\n' | grep -v '^-' | tail -n +3 | sort)" \
    "$(deps --list test | sort)"

# What each target needs, and what it must not pull in.
# grep reads the whole list: with -q it could stop early and break the pipe.
has() { deps --list "$1" | grep -x "$2" >/dev/null; }
lacks() { ! has "$1" "$2"; }
for package in googletest libgtest-dev tmux lintian clang clang-format valgrind; do
    check_that "build needs no $package" lacks build "$package"
done
for package in googletest libgtest-dev tmux lintian bsdutils libxml2-utils cmake; do
    check_that "test installs $package" has test "$package"
done
check_that "package installs dpkg-dev" has package dpkg-dev
check_that "package needs no GoogleTest" lacks package googletest
check_that "fuzz installs clang" has fuzz clang
check_that "bench installs valgrind" has bench valgrind
check_that "format installs clang-format" has format clang-format
deps --list no-such-target >/dev/null 2>&1
check "install-deps: an unknown target is refused" "$?" "2"

# Without dpkg-query: a PATH of this machine's commands but dpkg-query (and
# those named), with the stand-ins for apt-get, sudo and id unless told.
# path_without DIR [--no-apt] COMMAND...
path_without() {
    local dir=$1 apt=true entry entries tool
    shift
    [ "${1:-}" = --no-apt ] && apt=false && shift
    mkdir -p "$dir"
    IFS=: read -ra entries <<<"$PATH"
    for entry in "${entries[@]}"; do
        for tool in "$entry"/*; do
            if [ ! -x "$tool" ] || [ -d "$tool" ]; then continue; fi
            case " dpkg-query apt-get sudo id $* " in *" ${tool##*/} "*) continue ;; esac
            [ -e "$dir/${tool##*/}" ] || ln -s "$tool" "$dir/${tool##*/}"
        done
    done
    if $apt; then cp "$work/bin/apt-get" "$work/bin/sudo" "$work/bin/id" "$dir/"; fi
}
: >"$work/calls"
path_without "$work/no-dpkg"
PATH="$work/no-dpkg" "$source_dir/scripts/install-deps" --check build >"$work/no-dpkg.out" 2>&1
check "no dpkg-query: the check finds what this machine builds with" \
    "$?: $(cat "$work/no-dpkg.out")" "0: "
path_without "$work/no-dpkg-ninja" ninja
PATH="$work/no-dpkg-ninja" "$source_dir/scripts/install-deps" --check build \
    >"$work/no-ninja.out" 2>&1
check "no dpkg-query, no ninja: the check fails" "$?" "1"
check "no dpkg-query, no ninja: it names what is missing and how to install it" \
    "$(cat "$work/no-ninja.out")" "Missing for 'build':
  ninja (ninja-build)
Install them with: scripts/install-deps build"
empty_pc="$work/no-pkg-config-modules"
mkdir -p "$empty_pc"
PKG_CONFIG_LIBDIR="$empty_pc" PKG_CONFIG_PATH="" PATH="$work/no-dpkg" \
    "$source_dir/scripts/install-deps" --check build >"$work/no-pc.out" 2>&1
check "no dpkg-query, no pkg-config modules: fails naming each module" \
    "$?: $(grep -c 'the pkg-config module' "$work/no-pc.out")" "1: 3"
check_that "no dpkg-query, no pkg-config modules: names libmosquitto" \
    grep -qx "  the pkg-config module libmosquitto (libmosquitto-dev)" "$work/no-pc.out"
printf '#!/bin/sh\nexit 1\n' >"$work/failing-compiler"
chmod +x "$work/failing-compiler"
CXX="$work/failing-compiler" PATH="$work/no-dpkg" "$source_dir/scripts/install-deps" --check build \
    >"$work/no-headers.out" 2>&1
check_that "no dpkg-query, headers not found: names the header and its package" \
    grep -qx "  the header <curses.h> (libncurses-dev)" "$work/no-headers.out"
check "the checks without dpkg-query call neither apt-get nor sudo" "$(cat "$work/calls")" ""
# Installing where apt-get is there and dpkg-query is not: what is missing,
# by its Debian name.
PATH="$work/no-dpkg-ninja" "$source_dir/scripts/install-deps" build >/dev/null 2>&1
check "no dpkg-query: installs by package name what is missing" \
    "$(grep '^apt-get install' "$work/calls" | tr ' ' '\n' | grep -v '^-' | tail -n +3)" "ninja-build"
: >"$work/calls"
path_without "$work/no-apt-ninja" --no-apt ninja
PATH="$work/no-apt-ninja" "$source_dir/scripts/install-deps" build >"$work/no-apt.out" 2>&1
check "neither dpkg-query nor apt-get: installing fails and installs nothing" \
    "$?: $(cat "$work/calls")" "1: "
check_that "neither dpkg-query nor apt-get: says to use the system's package manager" \
    grep -q "the system's package manager" "$work/no-apt.out"

finish "build"
