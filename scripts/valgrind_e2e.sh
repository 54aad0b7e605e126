#!/usr/bin/env bash
# Runs the real boot under valgrind (memcheck) against the simulated node over loopback:
# a TCP client, a TCP listener and a pty, with images of several sizes, plus the failure
# exits (bad option, refused connection, missing image, a record never acknowledged and a
# key press). Each run must show no invalid access, no use of uninitialised memory and no
# lost block; the node must end up with exactly the image. What the run keeps reachable
# to the end (its buffers, on purpose) must not grow with the image beyond the image itself.
#
#   scripts/valgrind_e2e.sh             uses build/ (built here when needed)
#   BUILD_DIR=build-x scripts/valgrind_e2e.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
if [ ! -x "$build/src/boot" ] || [ ! -x "$build/tools/bootnode/bootnode" ] ||
  [ ! -x "$build/tools/bootnode/mkimage" ]; then
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target boot bootnode mkimage
fi
boot=$(cd "$build/src" && pwd)/boot
bootnode=$(cd "$build/tools/bootnode" && pwd)/bootnode
mkimage=$(cd "$build/tools/bootnode" && pwd)/mkimage

work=$(mktemp -d "${TMPDIR:-/tmp}/boot-valgrind-XXXXXX")
node_pid=
cleanup() {
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

VALGRIND=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=all
  --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes --num-callers=30)

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Text source of COUNT records drawn from SEED: the 5- and 9-byte classes common, other
# lengths from 1 to 64. A record never reads as a command frame (its second byte never
# unmasks to a frame mark) and never equals the one before it (the node would log it as a
# repeat).
make_source() {
  local seed=$1 count=$2 i k len step mask b line prev=
  RANDOM=$seed
  for ((i = 0; i < count;)); do
    case $((RANDOM % 4)) in
      0) len=5 ;;
      1) len=9 ;;
      *) len=$((1 + RANDOM % 64)) ;;
    esac
    line=
    for ((k = 0; k < len; k++)); do
      b=$((RANDOM % 256))
      if [ "$k" -eq 0 ]; then
        step=$(((b + 1) & 255))
        mask=$(((0x63 + step) & 255))
      elif [ "$k" -eq 1 ]; then
        while [ $((b ^ mask)) -eq 2 ] || [ $((b ^ mask)) -eq 27 ]; do b=$(((b + 1) & 255)); done
      fi
      printf -v line '%s%02X ' "$line" "$b"
    done
    [ "$line" = "$prev" ] && continue
    echo "$line"
    prev=$line
    i=$((i + 1))
  done
}

# Image of COUNT records in $work/img-COUNT.bin.
make_image() {
  local count=$1
  make_source "$count" "$count" >"$work/img-$count.txt"
  "$mkimage" "$work/img-$count.txt" "$work/img-$count.bin"
}

# Starts the node in the background: start_node DIR ARGS...; the ready line lands in DIR.
start_node() {
  local dir=$1
  shift
  mkdir -p "$dir"
  "$@" --seed 7 --log "$dir/node.log" --ready-file "$dir/ready" >/dev/null 2>"$dir/node.err" &
  node_pid=$!
}

wait_ready() {
  local dir=$1 i
  for ((i = 0; i < 500; i++)); do
    [ -s "$dir/ready" ] && return 0
    kill -0 "$node_pid" 2>/dev/null || fail "bootnode ended before it was ready: $(cat "$dir/node.err")"
    sleep 0.02
  done
  fail "bootnode not ready"
}

stop_node() {
  [ -z "$node_pid" ] && return 0
  kill -TERM "$node_pid" 2>/dev/null || true
  local status=0
  wait "$node_pid" || status=$?
  node_pid=
  return $status
}

# Checks one valgrind log; prints the bytes still reachable at exit.
check_valgrind_log() {
  local log=$1 name=$2
  grep -q 'ERROR SUMMARY: 0 errors' "$log" || {
    sed -n '/ERROR SUMMARY/,$p;/Invalid\|uninitialised\|lost in/,+12p' "$log" | head -80 >&2
    fail "$name: valgrind reports errors ($log)"
  }
  local kind
  for kind in 'definitely lost' 'indirectly lost' 'possibly lost'; do
    if grep -q "$kind: [1-9]" "$log"; then
      grep "$kind" "$log" >&2
      fail "$name: $kind"
    fi
  done
  local reachable
  reachable=$(sed -n 's/.*still reachable: \([0-9,]*\) bytes.*/\1/p' "$log" | tr -d ,)
  echo "${reachable:-0}"
}

# One download under valgrind: run_download NAME SHAPE RECORDS [valgrind-node]
run_download() {
  local name=$1 shape=$2 count=$3 node_under_valgrind=${4:-}
  local dir=$work/$name image=$work/img-$count.bin link port
  mkdir -p "$dir"
  local node=("$bootnode")
  [ -n "$node_under_valgrind" ] && node=("${VALGRIND[@]}" --log-file="$dir/node.vg" "$bootnode")
  case $shape in
    tcp-client)
      start_node "$dir" "${node[@]}" --tcp-listen 0 --once
      wait_ready "$dir"
      link="-127.0.0.1:$(sed 's/.*://' "$dir/ready")t"
      ;;
    tcp-listener)
      port=$((20000 + (RANDOM % 20000)))
      start_node "$dir" "${node[@]}" --tcp-connect "127.0.0.1:$port"
      link="-0.0.0.0:${port}t"
      ;;
    pty)
      start_node "$dir" "${node[@]}" --pty
      wait_ready "$dir"
      link="-$(sed 's/^pty //' "$dir/ready")"
      ;;
  esac
  local status=0
  timeout 300 "${VALGRIND[@]}" --log-file="$dir/boot.vg" "$boot" "$link" -n0x12 -f0x12300000 -v \
    "$image" </dev/null >"$dir/out" || status=$?
  local node_status=0
  stop_node || node_status=$?
  [ "$status" -eq 0 ] || fail "$name: boot exited with $status: $(tr '\b' ' ' <"$dir/out")"
  grep -q "Ok  $" "$dir/out" || fail "$name: no success line"
  "$mkimage" --dump "$image" | sed 's/ *$//' >"$dir/expected"
  sed -n 's/^rec //p' "$dir/node.log" >"$dir/received"
  cmp -s "$dir/expected" "$dir/received" || fail "$name: the node's records differ from the image"
  local reachable
  reachable=$(check_valgrind_log "$dir/boot.vg" "$name")
  if [ -n "$node_under_valgrind" ]; then
    [ "$node_status" -eq 0 ] || fail "$name: bootnode under valgrind exited with $node_status"
    check_valgrind_log "$dir/node.vg" "$name (bootnode)" >/dev/null
  fi
  local size
  size=$(stat -c %s "$image")
  printf '%-22s %5s records %7s image bytes  %s\n' "$name" "$count" "$size" \
    "$(tail -1 "$dir/out" | tr -d '\n')" >&2
  # What stays reachable beyond the image itself.
  echo $((reachable - size))
}

# One run that must end with status 1 and MESSAGE on its last line, cleanly under valgrind.
run_failure() {
  local name=$1 message=$2
  shift 2
  local dir=$work/$name status=0
  mkdir -p "$dir"
  timeout 120 "${VALGRIND[@]}" --log-file="$dir/boot.vg" "$boot" "$@" >"$dir/out" || status=$?
  [ "$status" -eq 1 ] || fail "$name: exit status $status, want 1: $(tr '\b' ' ' <"$dir/out")"
  tr '\b' '\n' <"$dir/out" | tail -1 | grep -qF -- "$message" ||
    fail "$name: last line is not '$message': $(tr '\b' ' ' <"$dir/out")"
  check_valgrind_log "$dir/boot.vg" "$name" >/dev/null
  printf '%-22s exit 1, "%s"\n' "$name" "$message" >&2
}

echo "valgrind $(valgrind --version | sed 's/valgrind-//'): memcheck, full leak check" >&2
for n in 10 100 1000; do make_image $n; done

extra_10=$(run_download tcp-client-10 tcp-client 10)
extra_100=$(run_download tcp-client-100 tcp-client 100 valgrind-node)
extra_1000=$(run_download tcp-client-1000 tcp-client 1000)
run_download tcp-listener-100 tcp-listener 100 >/dev/null
run_download pty-100 pty 100 >/dev/null

echo "reachable at exit beyond the image: $extra_10 / $extra_100 / $extra_1000 bytes (10 / 100 / 1000 records)" >&2
[ "$extra_10" -eq "$extra_100" ] && [ "$extra_100" -eq "$extra_1000" ] ||
  fail "memory kept to the end grows with the image"

run_failure bad-option 'boot <-COMNUM>' -x </dev/null
run_failure refused "Can't Open COM127.0.0.1:1t" -127.0.0.1:1t "$work/img-10.bin" </dev/null
# The node is up but the image is not: the link opens, then the load fails.
dir=$work/missing
start_node "$dir" "$bootnode" --tcp-listen 0 --once
wait_ready "$dir"
run_failure missing-image "Can't Load Source" "-127.0.0.1:$(sed 's/.*://' "$dir/ready")t" \
  "$work/none.bin" </dev/null
stop_node || true
# Record 3 is never acknowledged: boot resends it until a key arrives on its input.
dir=$work/never-ack
start_node "$dir" "$bootnode" --tcp-listen 0 --once --never-ack 3
wait_ready "$dir"
run_failure never-ack-key 'Error' "-127.0.0.1:$(sed 's/.*://' "$dir/ready")t" "$work/img-10.bin" \
  < <(sleep 3; printf k)
stop_node || true
[ "$(grep -c '^rec ' "$dir/node.log")" -eq 3 ] || fail "never-ack-key: the node did not stop at record 3"

echo "valgrind e2e: all runs clean" >&2
