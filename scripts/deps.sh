#!/usr/bin/env bash
# Installs what building and testing Pellix needs on Debian, when missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang qt6-base-dev qt6-serialport-dev libgl-dev libgtest-dev libgmock-dev
      libbenchmark-dev python3 procps)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
