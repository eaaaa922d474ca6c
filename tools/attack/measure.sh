#!/usr/bin/env bash
# Runs the real server (with pellix-ecrsim on its line) in a fresh data
# directory on a loopback port and measures it with one of the scripts here:
#   slots     slot_flood.py: slots still held 20 s after 500 flooding
#             clients closed with a reset (goal 0)
#   passwords password_guess.py: wrong set passwords answered in 10 s from one
#             address reconnecting with 50 workers (goal at most 15)
# The server and the simulator are stopped by their PIDs at the end.
set -euo pipefail
usage="usage: tools/attack/measure.sh [--build DIR] [--port N (default: a free one)] slots|passwords [SCRIPT ARGS...]"
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build"
port=""
while [ $# -gt 0 ]; do
    case "$1" in
        --help|-h)
            echo "$usage"
            sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
            exit 0 ;;
        --build) build=$2; shift 2 ;;
        --port) port=$2; shift 2 ;;
        slots|passwords) what=$1; shift; break ;;
        *) echo "measure.sh: unknown argument $1" >&2; echo "$usage" >&2; exit 2 ;;
    esac
done
[ -n "${what:-}" ] || { echo "$usage" >&2; exit 2; }
[ -n "$port" ] || port=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
pellix="$build/src/pellix"
sim="$build/tools/pellix-ecrsim"
[ -x "$pellix" ] && [ -x "$sim" ] || { echo "measure.sh: build first (no $pellix or $sim)" >&2; exit 1; }

data=$(mktemp -d /tmp/pellix-attack.XXXXXX)
sim_pid="" server_pid=""
cleanup() {
    [ -n "$server_pid" ] && { kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
    [ -n "$sim_pid" ] && { kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
    echo "data directory: $data"
}
trap cleanup EXIT INT TERM

printf 'ecr 1 100001\n' | "$sim" >"$data/ecrsim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$data/ecrsim.out" ] && break; sleep 0.1; done
tty=$(head -n 1 "$data/ecrsim.out")
"$pellix" --data-dir "$data" config port "$tty" >/dev/null
"$pellix" --data-dir "$data" config ip-port "$port" >/dev/null
"$pellix" --data-dir "$data" config listen 127.0.0.1 >/dev/null
# The flood comes from one address: lift the per-address limit so that the
# run measures how slots are freed, not how connections are refused.
[ "$what" = slots ] && "$pellix" --data-dir "$data" config max-per-address 500 >/dev/null
[ "$what" = passwords ] && printf 'Xq7\nXq7\n' | "$pellix" --data-dir "$data" config set-password 1 >/dev/null
"$pellix" --headless --data-dir "$data" >"$data/server.out" 2>&1 &
server_pid=$!
until grep -q " started on " "$data/pellix.log" 2>/dev/null; do
    kill -0 "$server_pid" 2>/dev/null || { echo "measure.sh: pellix did not start: $(cat "$data/server.out")" >&2; exit 1; }
    sleep 0.1
done
case "$what" in
    slots) python3 "$root/tools/attack/slot_flood.py" --port "$port" --pellix "$pellix" --data-dir "$data" "$@" ;;
    passwords) python3 "$root/tools/attack/password_guess.py" --port "$port" "$@" ;;
esac
