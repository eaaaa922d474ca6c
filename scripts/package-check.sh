#!/usr/bin/env bash
# Builds the Debian package and tries it on this machine (as root; CI runs it
# on a fresh Debian 12): lintian, install with dpkg -i, the installed
# programs, the server as the service user on the unit's data directory with
# the simulator, systemd-analyze verify on the unit, then removal and purge and
# what each leaves. Also checks that `cmake --install --prefix DIR` gives a
# tree that runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
step() { printf '\n=== %s\n' "$*"; }
fail() { echo "package-check: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (it installs and removes the package)"
export DEBIAN_FRONTEND=noninteractive
apt_install() {
    local missing=()
    for p in "$@"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p"); done
    ((${#missing[@]})) || return 0
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

step "package"
deb=$(bash "$root/scripts/package.sh" | tail -n 1)
[ -f "$deb" ] || fail "no package built"
build=$(dirname "$deb")
dpkg-deb --info "$deb"
step "dpkg -c $(basename "$deb")"
dpkg-deb --contents "$deb"

step "lintian"
if apt_install lintian; then
    # Findings are shown; errors fail the check.
    lintian --info --display-level '>=pedantic' --fail-on error "$deb" || fail "lintian reports errors"
    echo "lintian: no errors"
else
    echo "lintian could not be installed here: skipped"
fi

step "cmake --install --prefix (a tree that runs)"
tree=$(mktemp -d)
cmake --install "$build" --prefix "$tree" >/dev/null
"$tree/bin/pellix" --version
"$tree/bin/pellix-ecrsim" --version
"$tree/bin/pellix-client" --version
[ -f "$tree/share/pellix/pellix.html" ] || fail "help page missing in the installed tree"
rm -rf "$tree"

step "dpkg -i"
if ! dpkg -i "$deb"; then
    apt-get install -y -qq -f --no-install-recommends >/dev/null
fi
dpkg-query -W -f='${Package} ${Version} ${Status}\n' pellix | grep -q "install ok installed" || fail "not installed"
id pellix
id -nG pellix | tr ' ' '\n' | grep -qx dialout || fail "pellix is not in the group dialout"
for p in pellix pellix-ecrsim pellix-client; do
    "/usr/bin/$p" --version
    [ -f "/usr/share/man/man1/$p.1.gz" ] || fail "man page of $p missing"
done
[ -f /usr/share/doc/pellix/protocol.md ] || fail "protocol reference missing"
[ -f /usr/share/pellix/pellix.html ] || fail "help page missing"

step "systemd-analyze verify"
# The tool comes with systemd; it checks units without systemd running too.
apt_install systemd || true
if command -v systemd-analyze >/dev/null; then
    verify_dir=$(mktemp -d)
    cp /usr/lib/systemd/system/pellix@.service "$verify_dir/pellix@ttyUSB0.service"
    verify_rc=0
    verify_out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$verify_dir/pellix@ttyUSB0.service" 2>&1) ||
        verify_rc=$?
    echo "systemd-analyze verify pellix@ttyUSB0.service: exit status $verify_rc"
    echo "${verify_out:-(no findings)}"
    rm -rf "$verify_dir"
    [ "$verify_rc" -eq 0 ] || fail "systemd-analyze verify failed"
else
    echo "systemd-analyze is not available here: skipped"
fi

step "pellix --headless as the service user on the unit's data directory, with the simulator"
unit=/usr/lib/systemd/system/pellix@.service
instance=ci-line
state=/var/lib/pellix/$instance # StateDirectory=pellix/%i, as systemd makes it
install -d -m 0755 /var/lib/pellix
install -d -o pellix -g pellix -m 0700 "$state"
# As the service user, in place of this shell (so signals and exit statuses
# are the program's own).
as_pellix=(setpriv --reuid=pellix --regid=pellix --init-groups --)
work=$(mktemp -d)
chmod 0755 "$work"
mkfifo "$work/sim.in"
exec 3<>"$work/sim.in"
"${as_pellix[@]}" /usr/bin/pellix-ecrsim --ecr 1:100001 <&3 >"$work/sim.out" 2>&1 &
sim=$!
server=""
client=""
cleanup() {
    [ -z "$client" ] || kill "$client" 2>/dev/null || true
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    echo quit >&3 || true
    wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
pty=$(head -n 1 "$work/sim.out")
case "$pty" in /dev/pts/*) ;; *) fail "simulator did not start: $(cat "$work/sim.out")" ;; esac
# The unit's first-start command sets the port from the instance name (here
# the simulator's pts/N); then a free TCP port for this check.
pre=$(sed -n 's/^ExecStartPre=//p' "$unit" | sed "s/\\\$\\\$/\$/g; s|%I|${pty#/dev/}|g")
eval "runuser -u pellix -- env STATE_DIRECTORY=$state $pre"
# Below the kernel's range for outgoing connections, and seen free by a bind.
port=""
for _ in $(seq 50); do
    try=$((20000 + RANDOM % 12000))
    if python3 -c 'import socket,sys; s=socket.socket(); s.bind(("", int(sys.argv[1])))' "$try" 2>/dev/null; then
        port=$try
        break
    fi
done
[ -n "$port" ] || fail "no free TCP port found for the check"
runuser -u pellix -- /usr/bin/pellix --data-dir "$state" config ip-port "$port"
start=$(sed -n 's/^ExecStart=//p' "$unit" | sed "s|\${STATE_DIRECTORY}|$state|g")
echo "ExecStart: $start"
# shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
"${as_pellix[@]}" env INVOCATION_ID=package-check $start >"$work/server.out" 2>&1 &
server=$!
# The port as the settings name it: pts/N, the instance name.
for _ in $(seq 200); do grep -q "started on ${pty#/dev/}" "$work/server.out" && break; sleep 0.1; done
grep -q "^pellix: Pellix v.* started on ${pty#/dev/}\.\$" "$work/server.out" ||
    fail "no start line on standard error: $(cat "$work/server.out")"
/usr/bin/pellix-client --port "$port" --timeout 20s listen 1:1 >"$work/client.out" 2>&1 &
client=$!
for _ in $(seq 200); do grep -q "(take).*result 0" "$work/client.out" && break; sleep 0.1; done
echo "online 1 0 CI;" >&3
for _ in $(seq 200); do grep -q "relay 0x80" "$work/client.out" && break; sleep 0.1; done
cat "$work/client.out"
grep -q 'relay 0x80, kind 0.*(serial 100001, seq 0, field 3 "CI", line 1, doc 1)' "$work/client.out" || fail "no relay"
kill "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true
client=""
kill -TERM "$server"
rc=0
wait "$server" || rc=$?
server=""
cat "$work/server.out"
[ "$rc" -eq 0 ] || fail "server exit status $rc after SIGTERM"
ls -l "$state"
[ "$(stat -c %U "$state/pellix.STG")" = pellix ] || fail "settings not owned by pellix"
grep -q "closed by user" "$state/pellix.log" || fail "no closing line in the log"
echo quit >&3
wait "$sim" 2>/dev/null || true
trap - EXIT

step "dpkg -r"
dpkg -r pellix
for f in /usr/bin/pellix /usr/bin/pellix-ecrsim /usr/bin/pellix-client "$unit" /usr/share/doc/pellix/protocol.md; do
    [ ! -e "$f" ] || fail "$f left after removal"
done
echo "Left after removal (kept until purge: settings and logs of the instances; the user):"
find /var/lib/pellix -maxdepth 2 | sed 's/^/  /'
id pellix | sed 's/^/  /'
step "dpkg -P"
dpkg -P pellix
[ ! -e /var/lib/pellix ] || fail "/var/lib/pellix left after purge"
leftover=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | while read -r f; do
    [ -e "$f" ] && echo "$f"; done || true)
[ -z "$leftover" ] || fail "files of the package left after purge: $leftover"
echo "After purge: no file of the package, no /var/lib/pellix; the system user pellix stays (Debian keeps users)."
rm -rf "$work"
echo "package-check: all done"
