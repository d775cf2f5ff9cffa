#!/usr/bin/env bash
# Installs what is missing, builds, and starts Ordane (under Xvfb when there
# is no display).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build=${ORDANE_BUILD_DIR:-$root/build}
if [ -n "${DISPLAY:-}" ]; then
    exec "$build/Ordane" "$@"
else
    exec xvfb-run -a "$build/Ordane" "$@"
fi
