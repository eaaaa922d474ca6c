#!/usr/bin/env bash
# Measures what the server's log says about three line faults, with the real
# programs: a bad-CRC storm (ECR 7 garbles every block) and a babbling ECR
# (ECR 7 talks without end while ECR 8 answers normally), each for SECONDS,
# and two ECRs answering to number 7 that each send 10 online messages.
# Prints, per fault, the log lines the server wrote meanwhile and the
# figures of the line; the data directories are kept under $WORK (printed).
# Usage: bench/line_faults.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
seconds=${2:-15}
pellix=$build/src/pellix
sim=$build/tools/pellix-ecrsim
client=$build/tools/pellix-client
WORK=$(mktemp -d /tmp/pellix-line-faults-XXXXXX)
echo "work directory: $WORK"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# start_rig NAME PORT ECR:SERIAL... : simulator (commands from NAME.fifo),
# server configured on its device, started; sets DIR.
start_rig() {
    local name=$1 port=$2
    shift 2
    DIR=$WORK/$name
    mkdir -p "$DIR"
    mkfifo "$DIR/sim.fifo"
    local args=()
    for e in "$@"; do args+=(--ecr "$e"); done
    "$sim" "${args[@]}" <"$DIR/sim.fifo" >"$DIR/sim.out" 2>&1 &
    pids+=($!)
    exec {SIMFD}>"$DIR/sim.fifo"
    for _ in $(seq 100); do [ -s "$DIR/sim.out" ] && break; sleep 0.1; done
    local pty
    pty=$(head -1 "$DIR/sim.out")
    "$pellix" --data-dir "$DIR" config port "$pty" >/dev/null
    "$pellix" --data-dir "$DIR" config ip-port "$port" >/dev/null
    "$pellix" --data-dir "$DIR" config listen 127.0.0.1 >/dev/null
    "$pellix" --headless --data-dir "$DIR" >"$DIR/server.out" 2>&1 &
    SERVER=$!
    pids+=($SERVER)
    for _ in $(seq 100); do grep -q "started on" "$DIR/pellix.log" 2>/dev/null && break; sleep 0.1; done
}

# log_since MARK: the log lines after the first MARK lines.
log_since() { tail -n +$(($1 + 1)) "$DIR/pellix.log"; }
log_lines() { wc -l <"$DIR/pellix.log"; }

stop_rig() {
    kill "$SERVER"
    wait "$SERVER" 2>/dev/null || true
    exec {SIMFD}>&-
}

echo "== bad-CRC storm: ECR 7 sends every block with a wrong CRC, ${seconds} s"
start_rig badcrc 15201 7:111
"$client" --port 15201 --timeout $((seconds + 5))s listen 1:7 >"$DIR/client.out" 2>&1 &
pids+=($!)
sleep 1
mark=$(log_lines)
echo "fault 7 badcrc always" >&$SIMFD
sleep "$seconds"
status=$("$pellix" --data-dir "$DIR" status)
echo "fault 7 clear" >&$SIMFD
echo "log lines written: $(log_since "$mark" | wc -l)"
log_since "$mark" | sed 's/^/  | /'
echo "$status" | grep -E "^ +7 " | awk '{print "bad CRCs counted by the line: " $8}'
stop_rig

echo "== babbling ECR: ECR 7 talks without end, ECR 8 answers, ${seconds} s"
start_rig babble 15202 7:111 8:222
"$client" --port 15202 --timeout $((seconds + 5))s listen 1:7 1:8 >"$DIR/client.out" 2>&1 &
pids+=($!)
sleep 1
mark=$(log_lines)
echo "babble 7" >&$SIMFD
sleep "$seconds"
status=$("$pellix" --data-dir "$DIR" status)
echo "babble 7 off" >&$SIMFD
echo "log lines written: $(log_since "$mark" | wc -l)"
log_since "$mark" | sed 's/^/  | /'
echo "$status" | grep -E "^ +[78] " | awk '{print "ECR " $1 ": polls " $4 ", good " $5 ", no answer " $6}'
stop_rig

echo "== two ECRs on number 7 (serials 111 and 222), 10 online messages each"
start_rig twins 15203 7:111
"$client" --port 15203 --timeout 30s listen 1:7 >"$DIR/client.out" 2>&1 &
listener=$!
pids+=($listener)
sleep 1
mark=$(log_lines)
{
    echo "twin 7 222"
    for i in $(seq 10); do
        echo "online 7 0 A$i;"
        echo "twin 7 online 0 B$i;"
    done
} >&$SIMFD
for _ in $(seq 300); do
    [ $(($(grep -c " online 7 " "$DIR/sim.out" || true) + $(grep -c " lost 7 " "$DIR/sim.out" || true))) -ge 20 ] && break
    sleep 0.1
done
sleep 2
relayed=$(grep -c "relay 0x80" "$DIR/client.out" || true)
echo "messages sent: 20; acknowledged by the PC: $(grep -c " online 7 " "$DIR/sim.out" || true)," \
    "lost in the collision: $(grep -c " lost 7 " "$DIR/sim.out" || true), relayed to the client: $relayed"
echo "log lines written: $(log_since "$mark" | wc -l)"
log_since "$mark" | sed 's/^/  | /'
stop_rig
