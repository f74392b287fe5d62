#!/usr/bin/env bash
# kvtool36 serve --scpi through PyVISA and its pure-Python backend
# (scpi_test.py beside this script); skipped when they are not installed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for python in python3 /usr/bin/python3; do
    if "$python" -c 'import pyvisa, pyvisa_py' 2>/dev/null; then
        exec "$python" "$here/scpi_test.py" "${1:-build}"
    fi
done
echo "skip: PyVISA with pyvisa-py is not installed (python3-pyvisa python3-pyvisa-py)"
exit 77
