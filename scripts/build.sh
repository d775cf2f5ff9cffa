#!/usr/bin/env bash
# Configures and builds into build/ (or $ORDANE_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORDANE_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORDANE_BUILD_BENCH=ON "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
