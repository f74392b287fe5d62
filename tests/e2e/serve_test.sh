#!/usr/bin/env bash
# kvtool36 serve as a process: its start, its end on a signal in every
# state and the times of its scan rows (serve_test.py beside this script).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/serve_test.py" "${1:-build}"
