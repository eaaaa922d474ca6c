#!/bin/bash
# One EROFS-then-kill run of the real server: pwrite64/fdatasync fail with EROFS from
# their 9th call on (strace fault injection), the simulated ECR closes a document
# per message; kill -9, restart without faults, print what the client saw.
# Usage: erofs_kill.sh [BUILD_DIR (default: build/ of this tree)] [PORT (default 4988)]
set -u
b=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}; port=${2:-4988}
top=$(mktemp -d); data=$top/d
{ printf 'ecr 1 100001\n'; sleep 2; for i in $(seq 1 12); do printf 'online 1 3 4;R%d;\n' $i; sleep 0.7; done; sleep 40; } | $b/tools/pellix-ecrsim > $top/sim.out 2>&1 &
sim=$!
for _ in $(seq 100); do [ -s $top/sim.out ] && break; sleep 0.1; done
tty=$(head -n1 $top/sim.out)
$b/src/pellix --data-dir $data config port $tty >/dev/null; $b/src/pellix --data-dir $data config ip-port $port >/dev/null; $b/src/pellix --data-dir $data config next-doc 40 >/dev/null
strace -qq -f -o /dev/null -e trace=pwrite64,fdatasync -e inject=pwrite64:error=EROFS:when=9+ -e inject=fdatasync:error=EROFS:when=9+ $b/src/pellix --headless --data-dir $data &
st=$!
sleep 1.5
timeout 12 $b/tools/pellix-client --port $port --timeout 11s listen 1:1 > $top/c1.out 2>&1
pid=$(pgrep -P $st -x pellix || true); [ -z "$pid" ] && pid=$(pgrep -f "src/pellix --headless --data-dir $data" | grep -v $st | head -1)
kill -9 $pid; wait $st 2>/dev/null
echo "--- first run (saves fail with EROFS from the 3rd save on), client saw:"; grep -E "relay|0x89" $top/c1.out | sed 's/.*payload //'
echo "--- log:"; cat $data/pellix.log
$b/src/pellix --headless --data-dir $data &
s2=$!
sleep 1
timeout 10 $b/tools/pellix-client --port $port --timeout 9s listen 1:1 > $top/c2.out 2>&1
kill -TERM $s2; wait $s2
echo "--- after kill -9 and restart, client saw:"; grep -E "relay|0x89" $top/c2.out | sed 's/.*payload //'
kill $sim 2>/dev/null; rm -rf $top
