#!/usr/bin/env bash
# Builds Pellix and starts it on a simulated ECR line (filled in as the server lands).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(bash "$root/scripts/build.sh" | tail -n 1)
echo "Built into $dir. The server program is not complete yet."
