#!/usr/bin/env bash
# Installs what building and testing Pellix needs on Debian, when missing.
set -euo pipefail
case "${1:-}" in
    "") ;;
    --help|-h) echo "usage: scripts/deps.sh   (installs the missing Debian packages)"; exit 0 ;;
    *) echo "scripts/deps.sh: unknown argument $1" >&2; echo "usage: scripts/deps.sh" >&2; exit 2 ;;
esac
pkgs=(cmake ninja-build g++ clang qt6-base-dev qt6-serialport-dev libgl-dev libgtest-dev libgmock-dev
      libbenchmark-dev libsqlite3-dev libclang-rt-14-dev clang-format-14 clang-tidy-14 python3 procps locales ccache
      libmosquitto-dev mosquitto mosquitto-clients python3-paho-mqtt openssl
      libmicrohttpd-dev pkg-config
      # the web listener's tests: promtool checks /metrics, a headless browser loads the page
      prometheus chromium chromium-driver python3-selenium curl)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    $SUDO apt-get update -qq
    # The broker package comes with a system service; the tests start brokers
    # of their own (each on its own port, stopped by its process id), so the
    # package's service is neither needed nor started here.
    guard=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        guard=/usr/sbin/policy-rc.d
        printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$guard" >/dev/null
        $SUDO chmod 755 "$guard"
    fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    [ -z "$guard" ] || $SUDO rm -f "$guard"
fi
# Locales the tests switch to (number separators, language -> code table).
for loc in de_DE pl_PL en_US; do
    locale -a 2>/dev/null | grep -qi "^${loc}\.utf-\?8$" || $SUDO localedef -i "$loc" -f UTF-8 "$loc.UTF-8"
done
