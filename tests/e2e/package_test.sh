#!/usr/bin/env bash
# The installation: `cmake --install` into a scratch prefix and the Debian
# package (CPack) unpacked into a scratch root, each with both programs, their
# gzip-compressed manual pages, the copyright notice and the change log, and
# the installed programs run from there; lintian finds no error or warning in
# the package, and it depends on the package of every library the programs
# name, so that `apt install ./kvtool36_....deb` brings them. Where the
# Python package is built, the same for it: installed into the interpreter's
# path under each prefix, and its own package python3-kvtool36, whose
# unpacked copy imports and reads from the emulator.
# Usage: package_test.sh BUILD_DIRECTORY
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=$(cd "${1:?usage: package_test.sh BUILD_DIRECTORY}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project(kvtool36 VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
for tool in cpack dpkg-deb dpkg ldd readelf gzip lintian; do
    require_tool "$tool"
done

simulator=
stop_simulator() { [ -n "$simulator" ] && kill "$simulator" 2>/dev/null; }
make_work stop_simulator

# A file compressed reproducibly: whole, and with no name or time stamp in
# its gzip header (flags byte, then four bytes of modification time).
check_reproducible_gzip() {
    local where=$1 file=$2
    if gzip -t "$file" 2>/dev/null &&
        [ "$(od -An -tx1 -j3 -N5 "$file" | tr -d ' \n')" = 0000000000 ]; then
        pass "$where: $(basename "$file") is compressed without name or time"
    else
        fail "$where: $file header [$(od -An -tx1 -N10 "$file" 2>&1)]"
    fi
}

# The programs, manual pages and documents under one installed tree, run from
# there.
check_tree() {
    local where=$1 bin=$2 man=$3 doc=$4
    check "$where: kvtool36 --version" "$("$bin/kvtool36" --version 2>&1)" "kvtool36 $version"
    check "$where: kv36sim --version" "$("$bin/kv36sim" --version 2>&1)" "kv36sim $version"
    "$bin/kvtool36" --list-ports >"$work/ports" 2>&1
    check "$where: kvtool36 --list-ports exits 0" "$?" "0"
    for page in man1/kvtool36.1.gz man1/kv36sim.1.gz man5/kvtool36.cfg.5.gz; do
        if [ ! -f "$man/$page" ]; then
            fail "$where: $man/$page missing"
            continue
        fi
        check_reproducible_gzip "$where" "$man/$page"
        if command -v man >/dev/null 2>&1; then
            local warnings
            warnings=$(MANWIDTH=80 man --warnings -l "$man/$page" 2>&1 >/dev/null)
            check "$where: $page renders without warnings" "$warnings" ""
        fi
    done
    if [ -f "$doc/changelog.gz" ]; then
        check_reproducible_gzip "$where" "$doc/changelog.gz"
        check "$where: the change log's latest entry is this version" \
            "$(gzip -dc "$doc/changelog.gz" | head -n 1)" "kvtool36 ($version) unstable; urgency=medium"
    else
        fail "$where: $doc/changelog.gz missing"
    fi
    [ -s "$doc/copyright" ] && pass "$where: the copyright notice" || fail "$where: $doc/copyright missing"
    # The installed emulator offers its device and runs until told to stop.
    "$bin/kv36sim" >"$work/sim.out" 2>&1 &
    simulator=$!
    wait_until 200 test -s "$work/sim.out"
    local device
    device=$(head -n 1 "$work/sim.out")
    if [ -c "$device" ]; then pass "$where: kv36sim offers $device"; else fail "$where: kv36sim printed [$device]"; fi
    kill -TERM "$simulator"
    wait "$simulator"
    check "$where: kv36sim stops on SIGTERM with status 0" "$?" "0"
    simulator=
}

# Every shared library `binary` names comes from a package in `depends`.
check_libraries_depended_on() {
    local name=$1 binary=$2 depends=$3 missing="" needed library owner
    needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' '|')
    for library in $(ldd "$binary" |
        awk -v needed="|$needed" '$2 == "=>" && $3 ~ /^\// && index(needed, "|" $1 "|") { print $3 }'); do
        owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null | head -n 1 | cut -d: -f1)
        [ -z "$owner" ] && owner=$(dpkg -S "$library" 2>/dev/null | head -n 1 | cut -d: -f1)
        case ", $depends" in
            *", $owner "* | *", $owner,"* | *", $owner" | *"| $owner "*) ;;
            *) missing="$missing $owner(${library##*/})" ;;
        esac
    done
    check_that "$name: the libraries it names are found" test -n "$needed"
    check "$name: every library it names is in Depends" "$missing" ""
}

# The Python package, built for the interpreter the build found.
python=$(sed -n 's/^_\{0,1\}Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt" | head -n 1)
extension=$(ls "$build"/python/kvtool36/_kvtool36.*.so 2>/dev/null | head -n 1)
if [ -z "$extension" ] && pkg-config --exists pybind11 2>/dev/null; then
    fail "pybind11 is installed, but the build made no Python package"
fi
series=$([ -n "$python" ] && "$python" -c 'import sys; print("python%d.%d" % sys.version_info[:2])')

# An installed copy of the package imports from `directory` alone (and not
# from the build tree) and reads from the emulator.
check_python_import() {
    local where=$1 directory=$2 result
    result=$(cd "$work" && PYTHONPATH="$directory" PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import kvtool36
with kvtool36.simulate(noise=0.0) as m:
    print(kvtool36.__file__, m.read(2).shape, kvtool36.__version__)' 2>&1)
    check "$where: import kvtool36 from $directory" "$result" \
        "$directory/kvtool36/__init__.py (2,) $version"
}

# cmake --install into a scratch prefix.
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1
check "cmake --install succeeds" "$?" "0"
check_tree "prefix" "$work/prefix/bin" "$work/prefix/share/man" "$work/prefix/share/doc/kvtool36"
if [ -n "$extension" ]; then
    check_python_import "prefix" "$work/prefix/lib/$series/site-packages"
    # The interpreter's own directories under the two prefixes it reads
    # (Debian's layout), below DESTDIR.
    for case in "/usr lib/python3/dist-packages" "/usr/local lib/$series/dist-packages"; do
        prefix=${case% *}
        directory=${case#* }
        rm -rf "$work/dest"
        DESTDIR="$work/dest" cmake --install "$build" --prefix "$prefix" --component python \
            >"$work/install-python.log" 2>&1
        check "DESTDIR, prefix $prefix: the Python package installs" "$?" "0"
        check_that "DESTDIR, prefix $prefix: the extension in $directory" \
            test -f "$work/dest$prefix/$directory/kvtool36/$(basename "$extension")"
    done
fi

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
    # `apt install ./kvtool36_....deb` brings what the programs need: every
    # shared library they name comes from a package the package depends on
    # (the libraries those load come with their own packages).
    for built in kvtool36 kv36sim; do
        check_libraries_depended_on "$built" "$build/$built" "$depends"
    done
    files=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' | LC_ALL=C sort | tr '\n' ' ')
    check "package contents" "$files" \
        "./usr/bin/kv36sim ./usr/bin/kvtool36 ./usr/lib/systemd/system/kvtool36@.service \
./usr/share/doc/kvtool36/changelog.gz ./usr/share/doc/kvtool36/copyright ./usr/share/man/man1/kv36sim.1.gz ./usr/share/man/man1/kvtool36.1.gz \
./usr/share/man/man5/kvtool36.cfg.5.gz "
    # Errors and warnings only: the informational tags are about build
    # hardening and a false spelling match in merged strings.
    lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1
    check "lintian: no errors or warnings" "$?: $(grep -E '^[EW]: ' "$work/lintian.log")" "0: "
    dpkg-deb -x "$deb" "$work/root"
    check_tree "package" "$work/root/usr/bin" "$work/root/usr/share/man" "$work/root/usr/share/doc/kvtool36"
fi

# The Python package's own binary package, from the same cpack run.
if [ -n "$extension" ]; then
    pydeb=$(ls "$work"/package/python3-kvtool36_"$version"_*.deb 2>/dev/null | head -n 1)
    if [ -z "$pydeb" ]; then
        fail "no python3-kvtool36 package in $work/package: $(tail -n 5 "$work/cpack.log")"
    else
        check "python package: name" "$(dpkg-deb -f "$pydeb" Package)" "python3-kvtool36"
        check "python package: version" "$(dpkg-deb -f "$pydeb" Version)" "$version"
        check "python package: section" "$(dpkg-deb -f "$pydeb" Section)" "python"
        pydepends=$(dpkg-deb -f "$pydeb" Depends)
        minor=$("$python" -c 'import sys; print(sys.version_info[1])')
        case "$pydepends" in
            "python3 (>= 3.$minor), python3 (<< 3.$((minor + 1))), python3-numpy, "*)
                pass "python package: depends on this python3 series and NumPy: $pydepends" ;;
            *) fail "python package: Depends [$pydepends]" ;;
        esac
        check_libraries_depended_on "the extension" "$extension" "$pydepends"
        dist=./usr/lib/python3/dist-packages/kvtool36
        files=$(dpkg-deb -c "$pydeb" | awk '{ print $6 }' | grep -v '/$' | LC_ALL=C sort | tr '\n' ' ')
        check "python package: contents" "$files" \
            "$dist/__init__.py $dist/$(basename "$extension") $dist/_kvtool36.pyi $dist/errors.py \
$dist/py.typed $dist/pymeasure_instrument.py ./usr/share/doc/python3-kvtool36/changelog.gz ./usr/share/doc/python3-kvtool36/copyright "
        lintian --fail-on error,warning "$pydeb" >"$work/lintian-python.log" 2>&1
        check "python package: lintian: no errors or warnings" \
            "$?: $(grep -E '^[EW]: ' "$work/lintian-python.log")" "0: "
        dpkg-deb -x "$pydeb" "$work/pyroot"
        check_reproducible_gzip "python package" "$work/pyroot/usr/share/doc/python3-kvtool36/changelog.gz"
        check_that "python package: the extension is stripped" \
            sh -c "! readelf -S '$work/pyroot/${dist#./}/$(basename "$extension")' | grep -q '\.debug_info'"
        check_python_import "python package" "$work/pyroot/usr/lib/python3/dist-packages"
    fi
fi

finish
