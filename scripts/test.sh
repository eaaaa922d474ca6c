#!/usr/bin/env bash
# Builds Pellix and runs the whole test suite.
# Usage: scripts/test.sh [--compiler gcc|clang] [--sanitize address|thread] [--werror] [--exclude-label LABEL]
#   --werror  builds with PELLIX_WERROR (every compiler warning is an error), as CI does
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_args=()
cmake_args=(-DPELLIX_WERROR=OFF)
ctest_args=()
usage="usage: scripts/test.sh [--compiler gcc|clang] [--sanitize address|thread] [--werror] [--exclude-label LABEL]"
while [ $# -gt 0 ]; do
    case "$1" in
        --compiler) build_args+=(--compiler "$2"); shift 2 ;;
        --sanitize) build_args+=(--sanitize "$2"); shift 2 ;;
        --werror) cmake_args=(-DPELLIX_WERROR=ON); shift ;;
        --exclude-label) ctest_args+=(-LE "$2"); shift 2 ;;
        --help|-h) echo "$usage"; exit 0 ;;
        *) echo "scripts/test.sh: unknown argument $1" >&2
           echo "$usage" >&2; exit 2 ;;
    esac
done
dir=$(bash "$root/scripts/build.sh" "${build_args[@]}" "${cmake_args[@]}" | tail -n 1)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}
cd "$dir"
ctest --output-on-failure -j2 --timeout 600 "${ctest_args[@]}"
