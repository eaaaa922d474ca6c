#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench) and prints their tables:
# the in-process dispatcher micro benchmarks, then the whole-server figures
# (TCP against a bare server of the same framing, fairness beside
# connections that never read, latency while documents open and close,
# line efficiency with the
# paced simulator, idle CPU, RSS with 500 connections, start to listening).
# "journal" runs the event journal's figures alone (appends per second and
# their latency against synchronous=FULL, bytes per record, relay p99 through
# the event path with the journal against without it, the read rate of
# `pellix journal --json`, and the whole server's docs row with its journal
# on; PELLIX_BENCH_JOURNAL_BIG=N adds a journal of N records: size, one prune
# step, --since near the end).
# "mqtt" (alone, never by default; needs mosquitto and mosquitto_sub) runs the MQTT
# publisher's figures: an ECR event to a subscriber through a local broker
# against its relay to the TCP client, catch-up from a filled journal, and
# the line's poll rate with the broker away against no MQTT.
# "web" (alone, never by default) runs the web listener's figures: an ECR
# event to a client of /api/events against its relay to the TCP client, that
# relay's p99 and the line's poll rate with 50 streams and 10 page loads a
# second against none, and RSS with 50 streams against `config web off`.
#
#   scripts/bench.sh [--quick] [tcp] [fair] [docs] [line] [cost] [proc] [journal] [mqtt] [web]
#
# Takes about 3 minutes (--quick: about 1). Figures are as measured on this
# machine at this moment; each comparison's reference is measured in the
# same run.
set -euo pipefail
for a in "$@"; do
    case "$a" in
        --quick|tcp|fair|docs|line|cost|proc|journal|mqtt|web) ;;
        --help|-h) sed -n 23p "$0" | cut -c3-; exit 0 ;;
        *) echo "scripts/bench.sh: unknown argument $a" >&2; sed -n 23p "$0" | cut -c3- >&2; exit 2 ;;
    esac
done
ROOT=$(cd "$(dirname "$0")/.." && pwd)
bash "$ROOT/scripts/deps.sh" >&2
BUILD=${PELLIX_BENCH_BUILD_DIR:-$ROOT/build-bench}
GEN=()
command -v ninja >/dev/null && GEN=(-G Ninja)
# The same object cache as scripts/build.sh.
LAUNCH=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
    LAUNCH=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    cmake -S "$ROOT" -B "$BUILD" "${GEN[@]}" "${LAUNCH[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DPELLIX_BUILD_BENCH=ON -DPELLIX_BUILD_TESTS=OFF >/dev/null
fi
# Builds the targets; on a failure the build's own output is shown.
build() {
    cmake --build "$BUILD" --target "$@" -j2 >"$BUILD/last-build.log" 2>&1 || {
        tail -n 40 "$BUILD/last-build.log" >&2
        echo "scripts/bench.sh: the build failed (whole output in $BUILD/last-build.log)" >&2
        exit 1
    }
}
quick=()
[[ " $* " == *" --quick "* ]] && quick=(--quick)
# A mode that runs alone: its rows of the whole-server bench between the load
# averages before and after.
alone() {
    build pellix_bench_system pellix pellix-ecrsim
    echo "== $2"
    echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    "$BUILD/bench/pellix_bench_system" "${quick[@]}" "$1"
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    exit 0
}
if [[ " $* " == *" mqtt "* ]]; then
    for p in mosquitto mosquitto_sub; do
        command -v "$p" >/dev/null || [[ -x /usr/sbin/$p ]] || {
            echo "scripts/bench.sh: mqtt needs $p (Debian package mosquitto, mosquitto-clients)" >&2
            exit 2
        }
    done
    alone mqtt "MQTT publisher (pellix --headless, pellix-ecrsim, mosquitto on loopback)"
fi
if [[ " $* " == *" web "* ]]; then
    alone web "web listener (pellix --headless, pellix-ecrsim, HTTP clients on loopback)"
fi
if [[ " $* " == *" journal "* ]]; then
    build pellix_bench_journal pellix
    out=$(mktemp -d /tmp/pellix-bench-journal.XXXXXX)
    echo "== event journal (in $out, removed afterwards)"
    "$BUILD/bench/pellix_bench_journal" "$out" --pellix "$BUILD/src/pellix" \
        --big "${PELLIX_BENCH_JOURNAL_BIG:-0}"
    rm -rf "$out"
    # The whole server journals every relay: the docs row with the journal on.
    build pellix_bench_system pellix-ecrsim
    echo
    echo "== whole server with its journal (pellix --headless, pellix-ecrsim)"
    "$BUILD/bench/pellix_bench_system" "${quick[@]}" docs
    exit 0
fi
build pellix_bench_system pellix_bench_dispatch pellix pellix-ecrsim

echo "== dispatcher (in process)"
"$BUILD/bench/pellix_bench_dispatch" --benchmark_min_time=0.2 2>&1 | grep -E "^(BM_|Benchmark|-)"
echo
echo "== whole server (pellix --headless, pellix-ecrsim)"
"$BUILD/bench/pellix_bench_system" "$@"
