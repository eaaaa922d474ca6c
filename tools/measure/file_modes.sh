#!/bin/bash
# Runs pellix --headless on pellix-ecrsim in a new data directory under umask
# 022 (a relay, the line trace on), stops it, and lists the modes of the
# directory and of every file in it. Usage: file_modes.sh BUILD_DIR [PORT]
set -eu
build=${1:?build dir}
port=${2:-4987}
umask 022
top=$(mktemp -d)
data="$top/new/data"
sim_out="$top/sim.out"
{ printf 'ecr 1 100001\n'; sleep 3; printf 'online 1 0 DEMO;1;\n'; sleep 30; } |
    "$build/tools/pellix-ecrsim" >"$sim_out" 2>&1 &
sim=$!
for _ in $(seq 100); do [ -s "$sim_out" ] && break; sleep 0.1; done
tty=$(head -n 1 "$sim_out")
"$build/src/pellix" --data-dir "$data" config port "$tty" >/dev/null
"$build/src/pellix" --data-dir "$data" config ip-port "$port" >/dev/null
"$build/src/pellix" --data-dir "$data" config listen 127.0.0.1 >/dev/null
"$build/src/pellix" --headless --data-dir "$data" &
server=$!
until grep -q " started on " "$data/pellix.log" 2>/dev/null; do sleep 0.1; done
"$build/src/pellix" --data-dir "$data" trace on >/dev/null
"$build/tools/pellix-client" --port "$port" --timeout 8s listen 1:1 || true
kill -TERM "$server"; wait "$server" || true
kill -TERM "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true
echo "umask at start: $(umask)"
ls -la "$top/new" "$data"
rm -rf "$top"
