#!/usr/bin/env bash
# Formats every C++ file of the repository with clang-format 14 and .clang-format.
# Usage: scripts/format.sh          rewrite the files in place
#        scripts/format.sh --check  change nothing; list the files that differ, exit 1 if any
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
    echo "format.sh: clang-format (14) not found" >&2
    exit 2
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h')
case "${1:-}" in
    "")
        "$fmt" -i --style=file "${files[@]}"
        ;;
    --check)
        # One clang-format run over all files; it reports each place it would change.
        if ! out=$("$fmt" --dry-run --style=file "${files[@]}" 2>&1); then
            echo "$out" >&2
            exit 2
        fi
        mapfile -t bad < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' <<<"$out" |
            sort -u)
        if ((${#bad[@]})); then
            printf '%s\n' "${bad[@]}"
            echo "format.sh: ${#bad[@]} file(s) above are not formatted; run scripts/format.sh" >&2
            exit 1
        fi
        ;;
    *)
        echo "usage: scripts/format.sh [--check]" >&2
        exit 2
        ;;
esac
