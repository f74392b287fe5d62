#!/usr/bin/env bash
# kvtool36 serve under load from many loopback addresses (serve_load_test.py
# beside this script): memory, answer times and the line's rate.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/serve_load_test.py" "${1:-build}"
