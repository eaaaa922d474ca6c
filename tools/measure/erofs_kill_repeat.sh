#!/bin/bash
# Runs erofs_kill.sh N times (default 30) and counts, per cycle, the
# (document, line) pairs a client saw handed out more than once across the
# run with failing saves and the run after kill -9. Prints one line a cycle
# and the total. Usage: erofs_kill_repeat.sh [N] [BUILD_DIR] [PORT]
set -u
n=${1:-30}
here=$(cd "$(dirname "$0")" && pwd)
repeats=0 faulted=0 seen=0
for i in $(seq 1 "$n"); do
    out=$(bash "$here/erofs_kill.sh" "${2:-}" "${3:-}" 2>&1)
    pairs=$(printf '%s\n' "$out" | sed -n 's/.*line \([0-9]*\), doc \([0-9]*\)).*/\2:\1/p')
    count=$(printf '%s\n' "$pairs" | grep -c . || true)
    dups=$(printf '%s\n' "$pairs" | grep . | sort | uniq -d | tr '\n' ' ')
    ndup=$(printf '%s\n' "$pairs" | grep . | sort | uniq -d | grep -c . || true)
    failed=$(printf '%s\n' "$out" | grep -c "Settings not saved" || true)
    [ "$failed" -gt 0 ] && faulted=$((faulted + 1))
    seen=$((seen + count)); repeats=$((repeats + ndup))
    echo "cycle $i: $count numbers seen, saves failed: $([ "$failed" -gt 0 ] && echo yes || echo no), repeated: $ndup ${dups}"
done
echo "RESULT $n cycles ($faulted with failing saves), $seen numbers seen, repeated: $repeats"
