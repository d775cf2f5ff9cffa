#!/usr/bin/env bash
# Starts the program, waits for its main window, then interrupts it and
# expects a clean exit.
set -u
program=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp XDG_CONFIG_HOME=$tmp/config ORDANE_SYSTEM_ROOT=$tmp/root
mkdir -p "$XDG_CONFIG_HOME" "$ORDANE_SYSTEM_ROOT"
if [ -z "${DISPLAY:-}" ]; then echo "no X display"; exit 1; fi
"$program" -pl:nodaemon >"$tmp/out" 2>&1 &
pid=$!
found=0
for _ in $(seq 1 100); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"Ordane"'; then found=1; break; fi
    kill -0 $pid 2>/dev/null || break
    sleep 0.2
done
if [ $found -ne 1 ]; then
    echo "main window titled Ordane did not appear"; cat "$tmp/out"; kill -9 $pid 2>/dev/null; exit 1
fi
kill -INT $pid
for _ in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $pid 2>/dev/null; then echo "program did not quit"; kill -9 $pid; exit 1; fi
wait $pid; rc=$?
[ $rc -eq 0 ] || { echo "exit code $rc"; cat "$tmp/out"; exit 1; }
echo "main window shown and program quit cleanly"
