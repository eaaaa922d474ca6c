#!/usr/bin/env bash
# Configures and builds Pellix.
# Usage: scripts/build.sh [--sanitize address|thread] [--target T]... [-DNAME=VALUE...]
# Progress goes to standard error; the last line of standard output is the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=""
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --sanitize) sanitize=$2; shift 2 ;;
        --target) targets+=(--target "$2"); shift 2 ;;
        --help|-h) sed -n 3,4p "$0" | cut -c3-; exit 0 ;;
        -D*) break ;;
        *) echo "scripts/build.sh: unknown argument $1" >&2; sed -n 3p "$0" | cut -c3- >&2; exit 2 ;;
    esac
done
for a in "$@"; do
    case "$a" in -D*) ;; *) echo "scripts/build.sh: unknown argument $a (cmake options are -D...)" >&2; exit 2 ;; esac
done
dir="$root/build${sanitize:+-$sanitize}"
bash "$root/scripts/deps.sh" >&2
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_SANITIZE="$sanitize" "$@" >&2
cmake --build "$dir" -j"$(nproc)" "${targets[@]}" >&2
echo "$dir"
