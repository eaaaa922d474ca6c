#!/usr/bin/env bash
# Runs clang-tidy 14 (.clang-tidy) over the sources of src/ and tools/, using the
# compilation database of a build directory (configured by scripts/build.sh when missing).
# Usage: scripts/tidy.sh [BUILD_DIR]      exit status non-zero when it finds anything
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
if [ ! -f "$dir/compile_commands.json" ]; then
    dir=$(bash "$root/scripts/build.sh" | tail -n 1)
fi
# The Qt moc output that the sources include must exist before clang-tidy parses them.
cmake --build "$dir" >&2
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
if [ -n "$runner" ]; then
    "$runner" -clang-tidy-binary "$tidy" -p "$dir" -quiet -j "$(nproc)" "^$root/(src|tools)/.*\.cpp$"
else
    mapfile -t files < <(cd "$root" && git ls-files 'src/*.cpp' 'tools/*.cpp' | sed "s#^#$root/#")
    "$tidy" -p "$dir" --quiet "${files[@]}"
fi
