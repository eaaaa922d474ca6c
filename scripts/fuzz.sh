#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for N
# seconds (default 60). Findings (crash-*, leak-*, timeout-* files) land in
# build-fuzz/fuzz-findings/<fuzzer>/; the corpora grow in
# build-fuzz/fuzz-corpus/<fuzzer>/ and are reused by the next run.
#
#   scripts/fuzz.sh [SECONDS] [FUZZER...]
#   scripts/fuzz.sh --runs N [FUZZER...]     each until N inputs were run
#
# Exit status 1 when a fuzzer found something.
set -euo pipefail

LIMIT=()
if [[ ${1:-} == --help || ${1:-} == -h ]]; then sed -n 7,8p "$0" | cut -c3-; exit 0; fi
if [[ -n ${1:-} && ${1:-} != --runs && ! ${1:-} =~ ^[0-9]+$ ]]; then
    echo "scripts/fuzz.sh: unknown argument $1" >&2; sed -n 7,8p "$0" | cut -c3- >&2; exit 2
fi
if [[ ${1:-} == --runs ]]; then
    [[ ${2:-} =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh --runs N [FUZZER...]" >&2; exit 2; }
    LIMIT=(-runs="$2")
    WHAT="$2 runs"
    shift 2
else
    SECONDS_EACH=${1:-60}
    shift || true
    LIMIT=(-max_total_time="$SECONDS_EACH")
    WHAT="${SECONDS_EACH}s"
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
bash "$ROOT/scripts/deps.sh" >&2
BUILD=${PELLIX_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
ALL=(fuzz_client_msgs fuzz_online_messages fuzz_line_blocks fuzz_settings_store fuzz_web_request)
if [[ $# -gt 0 ]]; then FUZZERS=("$@"); else FUZZERS=("${ALL[@]}"); fi

GEN=()
command -v ninja >/dev/null && GEN=(-G Ninja)
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
    GEN+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Configured each time (a no-op when nothing changed), so that a build
# directory made before ccache was there gets the launcher too.
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELLIX_BUILD_FUZZ=ON -DPELLIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target "${FUZZERS[@]}" -j2

status=0
for f in "${FUZZERS[@]}"; do
    corpus=$BUILD/fuzz-corpus/$f
    findings=$BUILD/fuzz-findings/$f
    mkdir -p "$corpus" "$findings"
    extra=()
    [[ $f == fuzz_settings_store ]] && extra=(-max_len=3000)
    echo "== $f: $WHAT"
    if ! "$BUILD/fuzz/$f" "$corpus" "${LIMIT[@]}" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$findings/" -print_final_stats=1 "${extra[@]}" >"$findings/last-run.log" 2>&1; then
        echo "!! $f found a problem; see $findings/last-run.log"
        grep -E "check failed|ERROR|SUMMARY|Test unit written" "$findings/last-run.log" | head -20 || true
        status=1
    else
        grep -E "^stat::number_of_executed_units|^stat::average_exec_per_sec|^stat::peak_rss_mb" \
            "$findings/last-run.log" | tr '\n' ' '
        echo
    fi
done
exit $status
