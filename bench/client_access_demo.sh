#!/usr/bin/env bash
# Runs the real server on a simulated line and shows who may connect:
#  1. `config allow 127.0.0.2/32`: a client from 127.0.0.1 is closed at once,
#     one from 127.0.0.2 is served; `pellix status` counts the refusal.
#  2. `config allow any`: 70 connections from 127.0.0.1 (64 kept, 6 closed at
#     once), one from 127.0.0.2 served meanwhile.
#  3. 2000 idle connections on the stop-request socket: descriptors the server
#     holds, and how long `pellix status` and `pellix -Q:` take meanwhile.
# The server runs with a limit of 1024 descriptors; status and -Q: are given
# 30 s at most.
# Loopback only. Usage: bench/client_access_demo.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
pellix=$build/src/pellix
data=$(mktemp -d /tmp/pellix-access-XXXXXX)
sim_pid="" server=""
cleanup() {
    [ -n "$server" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
    [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
    echo "data directory kept: $data"
}
trap cleanup EXIT

printf 'ecr 1 100001\n' | "$build/tools/pellix-ecrsim" >"$data/ecrsim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$data/ecrsim.out" ] && break; sleep 0.1; done
tty=$(head -n 1 "$data/ecrsim.out")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

start_server() {
    local logged
    logged=$( [ -f "$data/pellix.log" ] && wc -l <"$data/pellix.log" || echo 0)
    # 1024 descriptors, as a service manager's default limit gives.
    (ulimit -n 1024 && exec "$pellix" --headless --data-dir "$data" 2>>"$data/stderr.txt") &
    server=$!
    until tail -n +"$((logged + 1))" "$data/pellix.log" 2>/dev/null | grep -q " started on "; do
        kill -0 "$server" || { echo "pellix did not start"; cat "$data/stderr.txt"; exit 1; }
        sleep 0.1
    done
}
stop_server() {
    local t0 t1
    t0=$(date +%s%N)
    timeout 30 "$pellix" --data-dir "$data" -Q: </dev/null || echo "pellix -Q: failed (exit status $?)"
    t1=$(date +%s%N)
    kill -0 "$server" 2>/dev/null && kill -TERM "$server"
    wait "$server" || true
    server=""
    echo "pellix -Q: took $(( (t1 - t0) / 1000000 )) ms"
}

# Clients: python3 CLIENT.py PORT SOURCE COUNT [HOLD_SECONDS]: COUNT connections from
# SOURCE, each takes set 1 of ECR 1; prints how many were answered and how many
# closed by the server.
cat >"$data/clients.py" <<'PY'
import select, socket, sys, time
port, source, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
hold = float(sys.argv[4]) if len(sys.argv) > 4 else 0
conns = []
for _ in range(count):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    conns.append(s)
answered = closed = 0
for s in conns:
    try:
        s.sendall(bytes([5, 1, 1, 0, 1, 0]))  # take set 1 of ECR 1
    except OSError:
        closed += 1
        continue
    r, _, _ = select.select([s], [], [], 10)
    try:
        data = s.recv(64) if r else None
    except OSError:
        data = b""
    if data:
        answered += 1
    elif data is not None:
        closed += 1
print(f"from {source}: {count} connections, {answered} answered, {closed} closed by the server")
sys.stdout.flush()
time.sleep(hold)
PY

"$pellix" --data-dir "$data" config port "$tty" >/dev/null
"$pellix" --data-dir "$data" config ip-port "$port" >/dev/null
echo "== pellix config allow 127.0.0.2/32"
"$pellix" --data-dir "$data" config allow 127.0.0.2/32
"$pellix" --data-dir "$data" config show | grep -E "Allowed|per address"
start_server
echo "-- standard error of the start:"
cat "$data/stderr.txt"
python3 "$data/clients.py" "$port" 127.0.0.1 3
python3 "$data/clients.py" "$port" 127.0.0.2 1
"$pellix" --data-dir "$data" status | grep -E "Clients|Refused"
stop_server

echo "== pellix config allow any; 70 connections from 127.0.0.1"
"$pellix" --data-dir "$data" config allow any
start_server
python3 "$data/clients.py" "$port" 127.0.0.1 70 8 &
flood=$!
for _ in $(seq 100); do
    "$pellix" --data-dir "$data" status | grep -q "over 64" && break
    sleep 0.1
done
python3 "$data/clients.py" "$port" 127.0.0.2 1
"$pellix" --data-dir "$data" status | grep -E "Clients|Refused"
wait "$flood"

echo "== 2000 idle connections on the stop-request socket"
python3 - "$data/pellix.sock" "$server" <<'PY' &
import os, socket, sys, time
path, pid = sys.argv[1], sys.argv[2]
held = []
for _ in range(2000):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    held.append(s)
print(f"2000 idle connections made; the server has {len(os.listdir(f'/proc/{pid}/fd'))} descriptors open")
sys.stdout.flush()
time.sleep(20)
PY
idle=$!
sleep 2
t0=$(date +%s%N)
timeout 30 "$pellix" --data-dir "$data" status | grep -E "Server" || echo "pellix status failed (exit status ${PIPESTATUS[0]})"
t1=$(date +%s%N)
echo "pellix status under the flood took $(( (t1 - t0) / 1000000 )) ms"
stop_server
kill "$idle" 2>/dev/null || true
echo "-- log lines about refusals:"
grep -E "refused|Warning" "$data/pellix.log"
