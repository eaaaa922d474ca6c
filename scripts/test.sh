#!/usr/bin/env bash
# Builds Pellix and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize address|thread] [--exclude-label LABEL]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_args=()
ctest_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --sanitize) build_args+=(--sanitize "$2"); shift 2 ;;
        --exclude-label) ctest_args+=(-LE "$2"); shift 2 ;;
        --help|-h) echo "usage: scripts/test.sh [--sanitize address|thread] [--exclude-label LABEL]"; exit 0 ;;
        *) echo "scripts/test.sh: unknown argument $1" >&2
           echo "usage: scripts/test.sh [--sanitize address|thread] [--exclude-label LABEL]" >&2; exit 2 ;;
    esac
done
dir=$(bash "$root/scripts/build.sh" "${build_args[@]}" | tail -n 1)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}
cd "$dir"
ctest --output-on-failure -j2 --timeout 600 "${ctest_args[@]}"
