#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (under Xvfb, since the
# GUI tests need a display), then runs each fuzz target briefly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build=${ORDANE_BUILD_DIR:-$root/build}
cd "$build"
xvfb-run -a -s "-screen 0 1600x1200x24" ctest --output-on-failure --parallel "$(nproc)" --timeout 900
"$root/scripts/fuzz.sh"
