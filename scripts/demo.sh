#!/usr/bin/env bash
# The README demo: builds everything, starts the simulated node on loopback, flashes
# demo/demo.img into it with boot over TCP, shows boot's whole output, then what the node
# received, and stops the node.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

echo "== Building in $build/"
mkdir -p "$build"
if ! { cmake -S . -B "$build" && cmake --build "$build" -j"$(nproc)" --target boot bootnode; } >"$build/demo-build.log" 2>&1; then
  tail -n 40 "$build/demo-build.log"
  exit 1
fi

work=$(mktemp -d)
node_pid=
cleanup() {
  if [ -n "$node_pid" ]; then kill "$node_pid" 2>/dev/null || true; wait "$node_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Port 0: the node picks a free port and names it in its ready line.
password=5A3C0102030405
"$build/tools/bootnode/bootnode" --tcp-listen 0 --once --node 0x12 --password "$password" \
  --id 0x12345678 --rev 3 --date 14.10.2013 \
  --ready-file "$work/ready" --log "$work/node.log" >/dev/null &
node_pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.05; done
ready=$(cat "$work/ready")          # "listening on 127.0.0.1:PORT"
port=${ready##*:}

command=("$build/src/boot" "-127.0.0.1:${port}t" -n0x12 "-p$password" -f0x12300000 -v demo/demo.img)
echo "== Node: $ready"
echo "== Running: $(printf '%q ' "${command[@]}")"
echo
set +e
"${command[@]}" </dev/null
status=$?
set -e
echo
echo "== boot exit status: $status"
echo "== The node's log:"
kill "$node_pid" 2>/dev/null || true   # it ends by itself once boot hangs up; this covers a boot that never connected
wait "$node_pid" || true
node_pid=
cat "$work/node.log"
exit "$status"
