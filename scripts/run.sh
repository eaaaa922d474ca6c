#!/usr/bin/env bash
# Builds Pellix and runs it on a simulated ECR line: pellix-ecrsim plays three
# ECRs (1 and 2 answer polls, 3 is a fiscal printer; ECR 1 sends an online
# message of kind 0 every 5 seconds) on a pseudo-terminal and
# `pellix --headless` serves clients on TCP port 4999 (or --port N).
# Ctrl-C ends both.
set -euo pipefail
usage="usage: scripts/run.sh [--port N]"
root=$(cd "$(dirname "$0")/.." && pwd)
port=4999
while [ $# -gt 0 ]; do
    case "$1" in
        --help|-h)
            cat <<EOF
$usage

Builds Pellix and runs it on a simulated line: pellix-ecrsim plays three ECRs
(1 and 2 answer polls, 3 is a fiscal printer) on a pseudo-terminal, and
pellix --headless serves clients on TCP port 4999 (--port N: port N).
The server's data directory is run-data/ (settings, log; the simulator's
events in ecrsim.out): pellix --data-dir run-data status, ... Ctrl-C ends both.
EOF
            exit 0 ;;
        --port)
            [[ ${2:-} =~ ^[0-9]+$ ]] && [ "$2" -le 65535 ] || { echo "scripts/run.sh: --port needs a number 0..65535" >&2; echo "$usage" >&2; exit 2; }
            port=$2; shift 2 ;;
        *) echo "scripts/run.sh: unknown argument $1" >&2; echo "$usage" >&2; exit 2 ;;
    esac
done
dir=$(bash "$root/scripts/build.sh" --target pellix --target pellix-ecrsim --target pellix-client | tail -n 1)
data="$root/run-data"
mkdir -p "$data"
sim_out="$data/ecrsim.out"
script="$data/ecrsim.script"
cat >"$script" <<'SCRIPT'
ecr 1 100001
ecr 2 100002
ecr 3 100003
# ECR 3 works as a fiscal printer: it asks for its next command with kind "A".
fp 3 ask A
SCRIPT

# The script first, then an online message of ECR 1 every 5 seconds (its
# clients see a relay 0x80 with the ECR's serial and sequence numbers, the
# data, and the line and document numbers the server gives it).
{
    cat "$script"
    i=0
    while sleep 5; do
        i=$((i + 1))
        echo "online 1 0 DEMO;$i;" || exit 0
    done
} | "$dir/tools/pellix-ecrsim" --quiet >"$sim_out" 2>&1 &
sim=$!
server=""
cleanup() {
    trap - INT TERM EXIT
    if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    kill -TERM "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    echo "Stopped. Log: $data/pellix.log  Simulator: $sim_out"
}
trap cleanup INT TERM EXIT

for _ in $(seq 100); do [ -s "$sim_out" ] && break; sleep 0.1; done
tty=$(head -n 1 "$sim_out")
case "$tty" in /dev/*) ;; *) echo "pellix-ecrsim did not start: $(cat "$sim_out")"; exit 1 ;; esac

# The line and the TCP port of this demo (only while no server runs here).
"$dir/src/pellix" --data-dir "$data" config port "$tty" >/dev/null
"$dir/src/pellix" --data-dir "$data" config ip-port "$port" >/dev/null

log="$data/pellix.log"
logged=$( [ -f "$log" ] && wc -l <"$log" || echo 0)
"$dir/src/pellix" --headless --data-dir "$data" &
server=$!
# Serving only once the server logged its start; a failed start has said why
# on standard error and ended.
until tail -n +"$((logged + 1))" "$log" 2>/dev/null | grep -q " started on "; do
    if ! kill -0 "$server" 2>/dev/null; then
        status=0; wait "$server" || status=$?
        server=""
        echo "Pellix did not start (exit status $status)." >&2
        exit 1
    fi
    sleep 0.1
done
client="$dir/tools/pellix-client --port $port"
# The server's own commands, as typed from the top of the tree when the build
# is inside it.
case "$dir" in
    "$root"/*) pellix="${dir#"$root"/}/src/pellix" ;;
    *) pellix="$dir/src/pellix" ;;
esac
if "$dir/src/pellix" --data-dir "$data" config show 2>/dev/null | grep -q '^Administrator password: *set$'; then
    stop="$pellix --data-dir run-data -Q:PASSWORD   # stop it (with the administrator password)"
else
    stop="$pellix --data-dir run-data -Q:           # stop it (no administrator password is set)"
fi
cat <<EOF

Pellix runs on the simulated line $tty, clients on TCP port $port.
Its data directory is run-data (settings, log): give "--data-dir run-data" to
every pellix command for this server. In another terminal, in $root:

  $pellix --data-dir run-data status         # port, line, clients, ECRs
  $pellix --data-dir run-data config show    # the settings (also while it runs)
  $pellix --data-dir run-data trace on 1     # frames of ECR 1 to run-data/pellix-trace.log
  $pellix --data-dir run-data trace off
  $stop

Clients, from anywhere:

  # take set 1 of ECR 1 and print what it relays for 12 s (a message every 5 s)
  $client --timeout 12s listen 1:1
  # take set 5 of ECR 2 and give it an inline command; the ECR's reply comes back
  printf 'send 5 1 2\nwait 1\nsend 5 9 2 01;\nwait 1 10s\n' | $client run -
  # take set 3 of the fiscal printer ECR 3 and store a sale line (fiscal command 4)
  printf 'send 3 1 3\nwait 1\nsend 3 4 3 1;Bread;1.00;\nwait 2 10s\n' | $client run -

"pellix scan" is for a real serial port with no server on it; the simulated
line lives only as long as this demo.
Log: run-data/pellix.log   Simulator: run-data/ecrsim.out   Ctrl-C ends both.
EOF
wait "$server"
