#!/usr/bin/env bash
# Configures and builds Pellix.
# Usage: scripts/build.sh [--compiler gcc|clang] [--sanitize address|thread] [--target T]... [-DNAME=VALUE...]
# The build directory is build[-clang][-SANITIZER]. Progress goes to standard error;
# the last line of standard output is the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=""
compiler=gcc
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --compiler) compiler=$2; shift 2 ;;
        --sanitize) sanitize=$2; shift 2 ;;
        --target) targets+=(--target "$2"); shift 2 ;;
        --help|-h) sed -n 3,5p "$0" | cut -c3-; exit 0 ;;
        -D*) break ;;
        *) echo "scripts/build.sh: unknown argument $1" >&2; sed -n 3p "$0" | cut -c3- >&2; exit 2 ;;
    esac
done
for a in "$@"; do
    case "$a" in -D*) ;; *) echo "scripts/build.sh: unknown argument $a (cmake options are -D...)" >&2; exit 2 ;; esac
done
case "$compiler" in
    gcc) compiler_args=(); suffix="" ;; # the system's default compiler
    clang) compiler_args=(-DCMAKE_CXX_COMPILER=clang++); suffix="-clang" ;;
    *) echo "build.sh: --compiler wants gcc or clang" >&2; exit 2 ;;
esac
dir="$root/build${suffix}${sanitize:+-$sanitize}"
bash "$root/scripts/deps.sh" >&2
# ccache keeps the objects of every build kind; paths are taken relative to the
# source tree, so a fresh clone of the same commit elsewhere reuses them.
launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compiler_args[@]}" \
    -DPELLIX_SANITIZE="$sanitize" "${launcher[@]}" "$@" >&2
cmake --build "$dir" -j"$(nproc)" "${targets[@]}" >&2
echo "$dir"
