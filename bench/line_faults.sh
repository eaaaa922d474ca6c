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
    pids+=("$SERVER")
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

# The faults. Each has a row below and four steps named after it: NAME_start
# and NAME_stop write the simulator's commands, NAME_wait lets the fault
# run, NAME_figures STATUS prints the figures (STATUS: `pellix status` taken
# before the stop).
badcrc_start() { echo "fault 7 badcrc always"; }
badcrc_wait() { sleep "$seconds"; }
badcrc_stop() { echo "fault 7 clear"; }
badcrc_figures() { echo "$1" | grep -E "^ +7 " | awk '{print "bad CRCs counted by the line: " $8}'; }

babble_start() { echo "babble 7"; }
babble_wait() { sleep "$seconds"; }
babble_stop() { echo "babble 7 off"; }
babble_figures() {
    echo "$1" | grep -E "^ +[78] " | awk '{print "ECR " $1 ": polls " $4 ", good " $5 ", no answer " $6}'
}

twins_start() {
    echo "twin 7 222"
    for i in $(seq 10); do
        echo "online 7 0 A$i;"
        echo "twin 7 online 0 B$i;"
    done
}
twins_sent() { grep -c " $1 7 " "$DIR/sim.out" || true; }
twins_wait() {
    for _ in $(seq 300); do
        [ $(($(twins_sent online) + $(twins_sent lost))) -ge 20 ] && break
        sleep 0.1
    done
    sleep 2
}
twins_stop() { :; }
twins_figures() {
    echo "messages sent: 20; acknowledged by the PC: $(twins_sent online)," \
        "lost in the collision: $(twins_sent lost)," \
        "relayed to the client: $(grep -c "relay 0x80" "$DIR/client.out" || true)"
}

# NAME|PORT|ECR:SERIAL ...|client sets|client time-out (s)|title
faults=(
    "badcrc|15201|7:111|1:7|$((seconds + 5))|bad-CRC storm: ECR 7 sends every block with a wrong CRC, ${seconds} s"
    "babble|15202|7:111 8:222|1:7 1:8|$((seconds + 5))|babbling ECR: ECR 7 talks without end, ECR 8 answers, ${seconds} s"
    "twins|15203|7:111|1:7|30|two ECRs on number 7 (serials 111 and 222), 10 online messages each"
)

# run_fault ROW: one fault from its row, on a rig of its own.
run_fault() {
    local name port ecrs sets timeout title mark status
    IFS='|' read -r name port ecrs sets timeout title <<<"$1"
    echo "== $title"
    # shellcheck disable=SC2086 # the lists split into their items
    start_rig "$name" "$port" $ecrs
    # shellcheck disable=SC2086
    "$client" --port "$port" --timeout "${timeout}s" listen $sets >"$DIR/client.out" 2>&1 &
    pids+=($!)
    sleep 1
    mark=$(log_lines)
    "${name}_start" >&$SIMFD
    "${name}_wait"
    status=$("$pellix" --data-dir "$DIR" status)
    "${name}_stop" >&$SIMFD
    echo "log lines written: $(log_since "$mark" | wc -l)"
    log_since "$mark" | sed 's/^/  | /'
    "${name}_figures" "$status"
    stop_rig
}

for row in "${faults[@]}"; do
    run_fault "$row"
done
