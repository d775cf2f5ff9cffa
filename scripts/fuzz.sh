#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly
# (FUZZ_SECONDS each, default 20).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORDANE_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-20}
ls "$root"/fuzz/*.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORDANE_FUZZ=ON -DORDANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)"
for target in "$build"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    seeds="$root/fuzz/seeds/${name#fuzz_}"
    [ -d "$seeds" ] || seeds=""
    echo "fuzzing $name for ${seconds}s"
    # An input that runs for more than 10 s counts as a hang and fails the run
    # at once (libFuzzer's own default waits 20 minutes).
    "$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "$corpus" $seeds 2>"$build/$name.log" \
        || { tail -n 60 "$build/$name.log"; exit 1; }
    grep -E 'stat::number_of_executed_units|^Done [0-9]+ runs' "$build/$name.log" || true
done
