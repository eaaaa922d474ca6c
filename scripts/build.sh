#!/usr/bin/env bash
# Configures and builds Pellix. Usage: scripts/build.sh [--sanitize address|thread] [cmake options...]
# Prints the build directory on its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=""
if [ "${1:-}" = "--sanitize" ]; then sanitize=$2; shift 2; fi
dir="$root/build${sanitize:+-$sanitize}"
bash "$root/scripts/deps.sh" >&2
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_SANITIZE="$sanitize" "$@" >&2
cmake --build "$dir" -j"$(nproc)" >&2
echo "$dir"
