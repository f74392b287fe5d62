#!/usr/bin/env bash
# The PyMeasure instrument class through PyVISA's pure-Python backend against
# kvtool36 serve --scpi (scpi_pymeasure_test.py beside this script); skipped
# when PyMeasure or PyVISA with pyvisa-py is not installed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for python in python3 /usr/bin/python3; do
    if "$python" -c 'import pymeasure, pyvisa, pyvisa_py' 2>/dev/null; then
        exec "$python" "$here/scpi_pymeasure_test.py" "${1:-build}"
    fi
done
echo "skip: PyMeasure or PyVISA with pyvisa-py is not installed" \
    "(python3-pymeasure python3-pyvisa python3-pyvisa-py)"
exit 77
