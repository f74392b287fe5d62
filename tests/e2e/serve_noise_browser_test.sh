#!/usr/bin/env bash
# The dashboard's noise views and its behaviour as an instrument in headless
# Chromium: serve_noise_browser_test.py beside this script does the work.
# Status 77 (skipped) only when Chromium or chromedriver is not installed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
if ! command -v python3 >/dev/null 2>&1; then
    echo "skipped: python3 is not installed (scripts/install-deps test)"
    exit 77
fi
exec python3 "$here/serve_noise_browser_test.py" "$build" "$build"
