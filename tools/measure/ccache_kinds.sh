#!/usr/bin/env bash
# Shows that each compiling build kind of .ci/run goes through ccache, and that
# a clone of the same commit at another path reuses the objects: for each kind
# it builds TARGET in two fresh clones of HEAD (different paths, each its own
# build directory) sharing one empty cache of their own (a temporary
# CCACHE_DIR), and prints the cache's counts after each. The second clone
# should show only hits. The shared cache is not touched.
#   tools/measure/ccache_kinds.sh [KIND...]     KIND: gcc clang address thread fuzz (default: all)
# gcc, clang, address, thread build base_test_settings_record (the base
# library, the test support, one test) with scripts/build.sh as scripts/test.sh
# does; fuzz builds fuzz_line_blocks with scripts/fuzz.sh (and runs it once).
# The package and tidy steps compile nothing of their own: they use the gcc
# build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
kinds=("$@")
((${#kinds[@]})) || kinds=(gcc clang address thread fuzz)
commit=$(git -C "$root" rev-parse HEAD)
top=$(mktemp -d /tmp/pellix-ccache-kinds.XXXXXX)
export CCACHE_DIR=$top/cache
stats() { ccache --print-stats | awk -F'\t' '$1=="direct_cache_hit"{d=$2} $1=="preprocessed_cache_hit"{p=$2} $1=="cache_miss"{m=$2} END{printf "hits %d, misses %d\n", d+p, m}'; }
for kind in "${kinds[@]}"; do
    for clone in first second; do
        dir=$top/$kind-$clone
        git clone -q "$root" "$dir"
        git -C "$dir" checkout -q --detach "$commit"
        ccache -z >/dev/null
        start=$(date +%s)
        case "$kind" in
            gcc) bash "$dir/scripts/build.sh" --target base_test_settings_record -DPELLIX_WERROR=ON >/dev/null 2>&1 ;;
            clang) bash "$dir/scripts/build.sh" --compiler clang --target base_test_settings_record -DPELLIX_WERROR=ON \
                >/dev/null 2>&1 ;;
            address | thread) bash "$dir/scripts/build.sh" --sanitize "$kind" --target base_test_settings_record \
                -DPELLIX_WERROR=ON >/dev/null 2>&1 ;;
            fuzz) bash "$dir/scripts/fuzz.sh" --runs 1 fuzz_line_blocks >/dev/null 2>&1 ;;
            *) echo "unknown kind $kind" >&2; exit 2 ;;
        esac
        echo "$kind, $clone clone ($dir): $(stats), $(($(date +%s) - start)) s"
    done
    rm -rf "$top/$kind-first" "$top/$kind-second"
done
rm -rf "$top"
