#!/usr/bin/env bash
# Builds the Debian package of Pellix from the gcc build in ./build (the one
# scripts/build.sh and scripts/test.sh make): it builds there only what the
# package holds (target pellix_package_files; no test), then packs it:
# pellix_<version>_<arch>.deb with the three
# programs, the systemd unit pellix@.service, the pellix user (sysusers.d),
# the man pages and the documentation. Installs the tools it needs (dpkg-dev
# for the library dependencies, file).
# The last line of standard output is the path of the package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
need=()
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
if ((${#need[@]})); then
    echo "Installing: ${need[*]}" >&2
    apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
dir=$(bash "$root/scripts/build.sh" --target pellix_package_files | tail -n 1)
rm -f "$dir"/pellix_*.deb
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/pellix_*.deb
