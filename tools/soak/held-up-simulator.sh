#!/bin/bash
# Runs the line-faults soak test N times while its simulator is held up now
# and then (stopped for 120 ms about every 0.4 s, as a busy machine may leave
# a process waiting) and counts the failed runs. The server goes on polling
# meanwhile, so the simulator takes selects the server has given up on.
#
#   bash tools/soak/held-up-simulator.sh [N] [BUILD_DIR]
#
# Logs of failed runs stay in BUILD_DIR/soak-held-up/.
set -u
n=${1:-10}
build=$(cd "${2:-build}" && pwd)
out="$build/soak-held-up"
mkdir -p "$out"
fail=0
for i in $(seq "$n"); do
    QT_QPA_PLATFORM=offscreen "$build/tests/e2e_test_line_faults_soak" >"$out/run$i.log" 2>&1 &
    test=$!
    sim=""
    for _ in $(seq 100); do
        sim=$(pgrep -P "$test" -x pellix-ecrsim) && break
        sleep 0.05
    done
    while kill -0 "$test" 2>/dev/null; do
        [ -n "$sim" ] && kill -STOP "$sim" 2>/dev/null
        sleep 0.12
        [ -n "$sim" ] && kill -CONT "$sim" 2>/dev/null
        sleep 0.3
    done
    if wait "$test"; then rm -f "$out/run$i.log"; else fail=$((fail + 1)); fi
    echo "run $i: $fail failed so far"
done
echo "$fail of $n runs failed"
[ "$fail" -eq 0 ]
