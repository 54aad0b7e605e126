#!/usr/bin/env bash
# Benchmarks boot against the limit of each link and prints one side-by-side report.
#
#   bench/run.sh [--quick] [--no-build] [--no-micro]
#
# Environment: BUILD_DIR (default build), SIZES (default "100 1000 10000"), ROUNDS (network
# rounds per size, default 7), SERIAL_ROUNDS (default 3), BENCH_NICE (priority of the measured
# processes; default -10 when run as root, else 0), BENCH_CPU (the one CPU every measured
# process runs on, default 0; none: the scheduler places them). The report is also written to
# $BUILD_DIR/bench-report.txt. Progress goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
sizes=${SIZES:-"100 1000 10000"}
rounds=${ROUNDS:-7}
serial_rounds=${SERIAL_ROUNDS:-3}
do_build=1
do_micro=1
for arg in "$@"; do
  case $arg in
    --quick) sizes=${SIZES:-"100 1000"}; rounds=${ROUNDS:-3}; serial_rounds=${SERIAL_ROUNDS:-1} ;;
    --no-build) do_build=0 ;;
    --no-micro) do_micro=0 ;;
    *) echo "Usage: bench/run.sh [--quick] [--no-build] [--no-micro]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" = 0 ]; then nice_level=${BENCH_NICE:--10}; else nice_level=${BENCH_NICE:-0}; fi
# Every measured process runs on one CPU: a request and its reply then hand over by a plain
# context switch. Left to the scheduler, the two ends land on the same or on different CPUs
# from run to run, and on a virtual machine waking an idle CPU costs tens of microseconds a
# round trip (measured here: 1 000 records in 18 ms on one CPU, 55 ms across two), which
# swamped everything else. BENCH_CPU=none leaves the placement to the scheduler.
bench_cpu=${BENCH_CPU:-0}
pin=()
if [ "$bench_cpu" != none ]; then
  if taskset -c "$bench_cpu" true 2>/dev/null; then pin=(taskset -c "$bench_cpu"); else bench_cpu=none; fi
fi

say() { echo "bench: $*" >&2; }

# ---- Build --------------------------------------------------------------------------------
targets=(boot bootnode bench_image pingpong_client pingpong_server pty_peer bench_time bench_noop)
if [ "$do_build" = 1 ]; then
  say "building in $build/"
  mkdir -p "$build"
  if ! { cmake -S . -B "$build" -DBOOT_BENCH=ON -DBOOT_WERROR=ON && cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"; } \
      >"$build/bench-build.log" 2>&1; then
    tail -n 40 "$build/bench-build.log" >&2
    exit 1
  fi
  if [ "$do_micro" = 1 ] && ! cmake --build "$build" --target bench_micro >>"$build/bench-build.log" 2>&1; then
    say "bench_micro not built (Google Benchmark missing?); micro-benchmarks skipped"
    do_micro=0
  fi
fi
boot=$PWD/$build/src/boot
node=$PWD/$build/tools/bootnode/bootnode
bin=$PWD/$build/bench
for f in "$boot" "$node" "$bin"/{bench_image,pingpong_client,pingpong_server,pty_peer,bench_time,bench_noop}; do
  [ -x "$f" ] || { say "missing $f (build first, or drop --no-build)"; exit 1; }
done
[ -x "$bin/bench_micro" ] || do_micro=0

# ---- Helpers ------------------------------------------------------------------------------
work=$(mktemp -d)
pids=()
ns_a= ns_b=
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$ns_a" ]; then ip netns del "$ns_a" 2>/dev/null || true; fi
  if [ -n "$ns_b" ]; then ip netns del "$ns_b" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server in the background (its pid kept for the clean-up) and waits for its ready
# file: start READY_FILE CMD...
started_pid=
start() {
  local ready=$1; shift
  rm -f "$ready"
  "${pin[@]}" nice -n "$nice_level" "$@" >/dev/null 2>>"$work/servers.log" &
  started_pid=$!
  pids+=("$started_pid")
  local i
  for i in $(seq 200); do
    [ -s "$ready" ] && return 0
    kill -0 "$started_pid" 2>/dev/null || break
    sleep 0.02
  done
  say "server did not come up: $*"; cat "$work/servers.log" >&2; exit 1
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# One run, timed: timed [--status S] [--ns NAMESPACE] -- CMD... sets T_WALL and T_CPU (the
# command's user and system time), both in microseconds.
T_WALL=0 T_CPU=0
timed() {
  local status=0 prefix=()
  while [ "$1" != -- ]; do
    case $1 in
      --status) status=$2; shift 2 ;;
      --ns) prefix=(ip netns exec "$2"); shift 2 ;;
    esac
  done
  shift
  local line
  line=$("${prefix[@]}" "${pin[@]}" nice -n "$nice_level" "$bin/bench_time" --timeout 300 --status "$status" \
           --stdout "$work/last-output.txt" -- "$@") || { say "run failed: $*"; tail -c 300 "$work/last-output.txt" >&2; exit 1; }
  T_WALL=$(sed 's/.*median_us=\([0-9]*\).*/\1/' <<<"$line")
  T_CPU=$(sed 's/.*cpu_us=\([0-9]*\).*/\1/' <<<"$line")
}
# Failed record attempts of the last boot run (it runs with -v, which prints the counters).
failed_attempts() { sed -n 's/^Transaction: all=[0-9]*, err=\([0-9]*\).*/\1/p' "$work/last-output.txt"; }
resends=()
note_resends() {
  local err
  err=$(failed_attempts)
  [ "${err:-0}" = 0 ] || resends+=("$1: $err")
}

# CPU time a running process has had so far, in nanoseconds.
cpu_ns() { cut -d' ' -f1 "/proc/$1/schedstat"; }

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
minimum() { printf '%s\n' "$@" | sort -n | head -n1; }
calc() { awk "BEGIN {printf \"$1\", $2}"; }
verdict() { awk "BEGIN {print ($1) ? \"yes\" : \"NO\"}"; }

# ---- Images -------------------------------------------------------------------------------
say "images: $sizes records, 1 record, 1 MiB"
for n in 1 $sizes; do "$bin/bench_image" --records "$n" "$work/img$n.bin"; done
"$bin/bench_image" --bytes 1048576 "$work/img1m.bin"

report=()
row() { report+=("$(printf "$@")"); }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- Network links ------------------------------------------------------------------------
# One size on one link: the four pairings, interleaved round by round so that a load change
# on the host hits all of them alike. Wall times make the table; CPU times (of the clients,
# and of the servers from their scheduler statistics) show where the time goes.
#   network_row LINK N PP_ENDPOINT NODE_ENDPOINT BOOT_PP BOOT_NODE NAMESPACE PP_PID NODE_PID
cpu_rows=()
network_row() {
  local link=$1 n=$2 pp_end=$3 node_end=$4 boot_pp=$5 boot_node=$6 ns=$7 pp_pid=$8 node_pid=$9
  local mode=--tcp nsarg=() img=$work/img$n.bin r s0
  [ "$link" = udp ] && mode=--udp
  [ -n "$ns" ] && nsarg=(--ns "$ns")
  local pp=() pn=() bp=() bn=() ppc=() bnc=() pps=() bns=()
  for r in $(seq "$rounds"); do
    s0=$(cpu_ns "$pp_pid")
    timed "${nsarg[@]}" -- "$bin/pingpong_client" $mode "$pp_end" "$img"
    pp+=("$T_WALL") ppc+=("$T_CPU") pps+=($(( ($(cpu_ns "$pp_pid") - s0) / 1000 )))
    timed "${nsarg[@]}" -- "$bin/pingpong_client" $mode "$node_end" "$img"
    pn+=("$T_WALL")
    timed "${nsarg[@]}" -- "$boot" -v "-$boot_pp" "$img"
    bp+=("$T_WALL")
    note_resends "$link $n boot-ref"
    s0=$(cpu_ns "$node_pid")
    timed "${nsarg[@]}" -- "$boot" -v "-$boot_node" "$img"
    bn+=("$T_WALL") bnc+=("$T_CPU") bns+=($(( ($(cpu_ns "$node_pid") - s0) / 1000 )))
    note_resends "$link $n boot-node"
  done
  local m_pp m_pn m_bp m_bn b_pp b_bp b_bn
  m_pp=$(median "${pp[@]}"); m_pn=$(median "${pn[@]}"); m_bp=$(median "${bp[@]}"); m_bn=$(median "${bn[@]}")
  b_pp=$(minimum "${pp[@]}"); b_bp=$(minimum "${bp[@]}"); b_bn=$(minimum "${bn[@]}")
  row "%-5s %7s %9s %9s %9s %9s %9s %6s %6s %6s %6s %6s %4s" "$link" "$n" \
    "$(calc %.1f "$m_pp / $n")" "$(calc %.1f "$m_pn / $n")" "$(calc %.1f "$m_bp / $n")" \
    "$(calc %.1f "$m_bn / $n")" "$(calc %.0f "1e6 * $n / $m_bn")" \
    "$(calc %.2f "$m_bn / $m_pp")" "$(calc %.2f "$b_bn / $b_pp")" \
    "$(calc %.2f "$m_bp / $m_pp")" "$(calc %.2f "$b_bp / $b_pp")" \
    "1.10" "$(verdict "$m_bn / $m_pp <= 1.10")"
  cpu_rows+=("$(printf "%-5s %7s %11s %11s %11s %11s" "$link" "$n" \
    "$(calc %.1f "$(median "${ppc[@]}") / $n")" "$(calc %.1f "$(median "${bnc[@]}") / $n")" \
    "$(calc %.1f "$(median "${pps[@]}") / $n")" "$(calc %.1f "$(median "${bns[@]}") / $n")")")
}

network_header() {
  row "%-5s %7s %9s %9s %9s %9s %9s %6s %6s %6s %6s %6s %4s" link records ping-pong "node cap" boot-ref \
    boot-node "boot" ratio "best" tool "best" target met
  row "%-5s %7s %9s %9s %9s %9s %9s %6s %6s %6s %6s %6s %4s" "" "" us/rec us/rec us/rec us/rec rec/s \
    "" "" ratio "" "" ""
}

say "TCP loopback (client shape)"
report+=("" "== Network links: wall time per record, whole process, median of $rounds rounds")
network_header
start "$work/node-tcp.ready" "$node" --tcp-listen 0 --log /dev/null --ready-file "$work/node-tcp.ready"
node_tcp_pid=$started_pid
node_port=$(sed 's/.*://' "$work/node-tcp.ready")
for n in $sizes; do
  say "  $n records"
  start "$work/pp-tcp.ready" "$bin/pingpong_server" --tcp 0 --image "$work/img$n.bin" --ready-file "$work/pp-tcp.ready"
  pp_pid=$started_pid
  pp_port=$(cat "$work/pp-tcp.ready")
  network_row tcp "$n" "127.0.0.1:$pp_port" "127.0.0.1:$node_port" "127.0.0.1:${pp_port}t" \
    "127.0.0.1:${node_port}t" "" "$pp_pid" "$node_tcp_pid"
  stop "$pp_pid"
done

say "UDP (network namespace pair)"
udp_ok=0
if [ "$(id -u)" = 0 ] && command -v ip >/dev/null; then
  ns_a=bootbench-a-$$ ns_b=bootbench-b-$$
  veth_a=bba$$ veth_b=bbb$$
  if ip netns add "$ns_a" 2>/dev/null && ip netns add "$ns_b" 2>/dev/null &&
     ip link add "$veth_a" type veth peer name "$veth_b" 2>/dev/null &&
     ip link set "$veth_a" netns "$ns_a" && ip link set "$veth_b" netns "$ns_b" &&
     ip -n "$ns_a" addr add 10.231.0.1/24 dev "$veth_a" && ip -n "$ns_b" addr add 10.231.0.2/24 dev "$veth_b" &&
     ip -n "$ns_a" link set lo up && ip -n "$ns_b" link set lo up &&
     ip -n "$ns_a" link set "$veth_a" up && ip -n "$ns_b" link set "$veth_b" up; then
    # Usable once both ends report carrier (and the addresses have left the tentative state).
    for _ in $(seq 100); do
      if ip -n "$ns_a" link show "$veth_a" | grep -q LOWER_UP &&
         ip -n "$ns_b" link show "$veth_b" | grep -q LOWER_UP; then
        udp_ok=1
        break
      fi
      sleep 0.05
    done
  fi
fi
if [ "$udp_ok" = 1 ]; then
  start "$work/node-udp.ready" ip netns exec "$ns_b" "$node" --udp 47702 --bind 10.231.0.2 \
    --log /dev/null --ready-file "$work/node-udp.ready"
  node_udp_pid=$started_pid
  start "$work/pp-udp.ready" ip netns exec "$ns_b" "$bin/pingpong_server" --udp 47701 \
    --bind 10.231.0.2 --ready-file "$work/pp-udp.ready"
  pp_udp_pid=$started_pid
  for n in $sizes; do
    say "  $n records"
    network_row udp "$n" 10.231.0.2:47701 10.231.0.2:47702 10.231.0.2:47701 10.231.0.2:47702 "$ns_a" \
      "$pp_udp_pid" "$node_udp_pid"
  done
else
  row "udp   skipped: needs root and network namespaces with a veth pair (ip netns, ip link)"
fi

report+=("" "   CPU time per record (us, median): clients whole process, servers while serving")
row "%-5s %7s %11s %11s %11s %11s" link records "pp client" boot "pp server" bootnode
report+=("${cpu_rows[@]}")

# ---- Serial over a pty --------------------------------------------------------------------
schedule_us=1381   # 1000 us before each send + 381 us after the first byte; a pty adds no line time
say "serial over a pty"
report+=("" "== Serial over a pty: wall time per record, whole process, median of $serial_rounds rounds;" \
  "   schedule = 1000 us before each send + 381 us after the first byte = $schedule_us us;" \
  "   ping-pong = the bare client keeping only those waits, against the bare peer")
row "%-6s %7s %9s %9s %9s %8s %7s %9s %10s %8s %7s %4s" link records schedule ping-pong boot-peer over \
  "vs pp" "boot CPU" boot-node over target met
row "%-6s %7s %9s %9s %9s %8s %7s %9s %10s %8s %7s %4s" "" "" us/rec us/rec us/rec "" "" us/rec us/rec \
  "" "" ""
start "$work/node-pty.ready" "$node" --pty --link "$work/node.tty" --log /dev/null \
  --ready-file "$work/node-pty.ready"
declare -A serial_total
for n in $sizes; do
  say "  $n records"
  start "$work/peer.ready" "$bin/pty_peer" --image "$work/img$n.bin" --link "$work/peer.tty" \
    --ready-file "$work/peer.ready"
  peer_pid=$started_pid
  tq=() tp=() tn=() tc=()
  for r in $(seq "$serial_rounds"); do
    timed -- "$bin/pingpong_client" --pty "$work/peer.tty" "$work/img$n.bin"
    tq+=("$T_WALL")
    timed -- "$boot" -v "-$work/peer.tty" "$work/img$n.bin"
    tp+=("$T_WALL") tc+=("$T_CPU")
    note_resends "pty $n boot-peer"
    timed -- "$boot" -v "-$work/node.tty" "$work/img$n.bin"
    tn+=("$T_WALL")
    note_resends "pty $n boot-node"
  done
  stop "$peer_pid"
  # The peer checks every record against the image; a mismatch would void the timing.
  if ! tail -n1 "$work/servers.log" | grep -q ' 0 not as expected'; then
    say "pty_peer saw records other than the image's: $(tail -n1 "$work/servers.log")"; exit 1
  fi
  m_q=$(median "${tq[@]}"); m_p=$(median "${tp[@]}"); m_n=$(median "${tn[@]}")
  serial_total[$n]=$m_p
  row "%-6s %7s %9s %9s %9s %7s%% %7s %9s %10s %7s%% %6s%% %4s" pty "$n" "$schedule_us" \
    "$(calc %.1f "$m_q / $n")" "$(calc %.1f "$m_p / $n")" \
    "$(calc %+.1f "100 * ($m_p / $n - $schedule_us) / $schedule_us")" "$(calc %.3f "$m_p / $m_q")" \
    "$(calc %.1f "$(median "${tc[@]}") / $n")" "$(calc %.1f "$m_n / $n")" \
    "$(calc %+.1f "100 * ($m_n / $n - $schedule_us) / $schedule_us")" 2 \
    "$(verdict "$m_p / $n <= 1.02 * $schedule_us")"
done
set -- $sizes
first=$1; last=${!#}
if [ "$first" != "$last" ]; then
  marginal=$(calc %.1f "(${serial_total[$last]} - ${serial_total[$first]}) / ($last - $first)")
  row "   marginal cost of a record (runs of %s and %s records): %s us = schedule %s" "$last" "$first" \
    "$marginal" "$(calc %+.1f%% "100 * ($marginal - $schedule_us) / $schedule_us")"
fi

if [ "${#resends[@]}" -gt 0 ]; then
  row "   records sent again (a failed attempt costs a 100 ms wait), per run: %s" \
    "$(printf '%s; ' "${resends[@]}")"
else
  row "   no record was sent twice in any run"
fi

# ---- Memory -------------------------------------------------------------------------------
say "memory"
report+=("" "== Peak resident memory of boot (/usr/bin/time -v), download over TCP to bootnode")
if [ -x /usr/bin/time ]; then
  row "%-22s %10s %12s %14s %12s %4s" image "image KiB" "peak RSS KiB" "above 1-record" target met
  rss_base=
  for img in img1 img100 img10000 img1m; do
    file=$work/$img.bin
    [ -f "$file" ] || "$bin/bench_image" --records "${img#img}" "$file"
    /usr/bin/time -v -o "$work/time.txt" "$boot" "-127.0.0.1:${node_port}t" "$file" </dev/null >/dev/null
    rss=$(awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}' "$work/time.txt")
    kib=$(( $(stat -c %s "$file") / 1024 ))
    [ -n "$rss_base" ] || rss_base=$rss
    case $img in
      img1m) row "%-22s %10s %12s %14s %12s %4s" "1 MiB" "$kib" "$rss" "+$((rss - rss_base))" "<= 4096" \
               "$(verdict "$rss <= 4096")" ;;
      *) row "%-22s %10s %12s %14s %12s %4s" "${img#img} record(s)" "$kib" "$rss" "+$((rss - rss_base))" "" "" ;;
    esac
  done
else
  row "skipped: /usr/bin/time is missing (Debian package: time)"
fi

# ---- Start-up -----------------------------------------------------------------------------
say "start-up"
report+=("" "== Start-up: 31 runs each")
start "$work/pp1.ready" "$bin/pingpong_server" --tcp 0 --image "$work/img1.bin" --ready-file "$work/pp1.ready"
pp1_port=$(cat "$work/pp1.ready")
start "$work/peer1.ready" "$bin/pty_peer" --image "$work/img1.bin" --link "$work/peer1.tty" \
  --ready-file "$work/peer1.ready"
s_noop=() s_boot=() s_tcp=() s_pty=()
for r in $(seq 31); do
  timed -- "$bin/bench_noop"; s_noop+=("$T_WALL")
  timed --status 1 -- "$boot" -x; s_boot+=("$T_WALL")
  timed -- "$boot" "-127.0.0.1:${pp1_port}t" "$work/img1.bin"; s_tcp+=("$T_WALL")
  timed -- "$boot" "-$work/peer1.tty" "$work/img1.bin"; s_pty+=("$T_WALL")
done
m_noop=$(median "${s_noop[@]}"); m_boot=$(median "${s_boot[@]}")
m_tcp=$(median "${s_tcp[@]}"); m_pty=$(median "${s_pty[@]}")
row "%-58s %8s %8s" "" "median" "best"
b_noop=$(minimum "${s_noop[@]}"); b_boot=$(minimum "${s_boot[@]}")
b_tcp=$(minimum "${s_tcp[@]}"); b_pty=$(minimum "${s_pty[@]}")
row "%-58s %8s %8s us" "bare C++ process linked like boot (exec, loading, exit)" "$m_noop" "$b_noop"
row "%-58s %8s %8s us" "boot start-up: title, resources, options (ends at usage)" "$m_boot" "$b_boot"
row "%-58s %8s %8s us" "one-record run, TCP to the bare server" "$m_tcp" "$b_tcp"
row "%-58s %8s %8s us" "one-record run, pty to the bare peer" "$m_pty" "$b_pty"
# Start-up is fixed work, so the fastest runs, which a busy host disturbed least, make the share.
row "start-up share of a one-record run (best runs): TCP %s, pty %s (of which a bare process: %s, %s)" \
  "$(calc %.0f%% "100 * $b_boot / $b_tcp")" "$(calc %.0f%% "100 * $b_boot / $b_pty")" \
  "$(calc %.0f%% "100 * $b_noop / $b_tcp")" "$(calc %.0f%% "100 * $b_noop / $b_pty")"

# ---- Micro-benchmarks ---------------------------------------------------------------------
if [ "$do_micro" = 1 ]; then
  say "micro-benchmarks"
  report+=("" "== Micro-benchmarks (CPU time per call)")
  while read -r name _ _ cpu unit _; do
    row "   %-28s %10s %s" "$name" "$cpu" "$unit"
  done < <(nice -n "$nice_level" "$bin/bench_micro" --benchmark_min_time=0.05 2>/dev/null | grep '^BM_')
fi

# ---- Report -------------------------------------------------------------------------------
{
  echo "boot benchmarks  $(date -u '+%Y-%m-%d %H:%M UTC')  $(nproc) CPUs  load $load_before -> $(cut -d' ' -f1-3 /proc/loadavg)  nice $nice_level  cpu $bench_cpu"
  echo "ping-pong: bare client and server of bench/; node cap: bare client against bootnode;"
  echo "boot-ref: boot against the bare server (tool alone); boot-node: boot against bootnode;"
  echo "ratio: boot-node / ping-pong; tool ratio: boot-ref / ping-pong (medians; best: fastest runs)"
  printf '%s\n' "${report[@]}"
} | tee "$build/bench-report.txt"
