#!/usr/bin/env bash
# Runs boot inside a small virtual machine on the real Linux serial drivers: the 8250 driver
# on an emulated 16550 and the ftdi_sio driver on an emulated FTDI USB adapter. QEMU (TCG)
# boots Debian's own kernel straight from its uncompressed vmlinux, with an initramfs that
# holds busybox, boot, the demo image and the needed modules. The guest's UART goes to a
# follower on the host (tools/vmtest/follow.py) that reads QEMU's register trace to restore
# the ninth bit and feeds the simulated node; tools/vmtest/check.py then checks the run
# against the trace. One line per scenario, then a summary line with the figures.
#
#   scripts/vm_test.sh                  builds in build/ when needed, caches in build/vmtest/
#   BUILD_DIR=build-x scripts/vm_test.sh
#   BOOT_BIN=/path/to/boot scripts/vm_test.sh        tries another boot binary
#   VM_TEST_SCENARIOS="8250 usb" scripts/vm_test.sh   a subset (8250 usb unplug restart)
#   VM_TEST_KEEP=1 ...                                 keeps the work directory
#
# It installs what it needs (qemu-system-x86, busybox-static, cpio; the kernel package is
# fetched with apt-get download, not installed) and fails when it cannot get them.
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
scenarios=${VM_TEST_SCENARIOS:-8250 usb unplug restart}
started=$(date +%s)

fail() {
  echo "vm_test: $*" >&2
  exit 1
}

# --- what the stage needs -------------------------------------------------------------------
needed=(qemu-system-x86 busybox-static cpio python3 binutils xz-utils)
missing=()
for p in "${needed[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "vm_test: installing ${missing[*]}" >&2
  if ! { DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" ||
    { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      "${missing[@]}"; }; } >"${TMPDIR:-/tmp}/vm_test-apt.log" 2>&1; then
    tail -5 "${TMPDIR:-/tmp}/vm_test-apt.log" >&2
    fail "cannot install ${missing[*]} (apt-get failed, see above); the stage needs them"
  fi
fi
command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 missing after install"
[ -x /bin/busybox ] || fail "/bin/busybox missing after install"

# Up to date with the sources (a no-op after scripts/test.sh).
cache=$build/vmtest
mkdir -p "$cache"
if ! { [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build"; } >"$cache/build.log" 2>&1 ||
  ! cmake --build "$build" -j"$(nproc)" --target boot bootnode mkimage port_holder \
    >>"$cache/build.log" 2>&1; then
  tail -20 "$cache/build.log" >&2
  fail "cannot build boot, bootnode, mkimage and port_holder in $build"
fi
boot_bin=${BOOT_BIN:-$build/src/boot}
[ -x "$boot_bin" ] || fail "no boot binary at $boot_bin"
bootnode=$build/tools/bootnode/bootnode
mkimage=$build/tools/bootnode/mkimage

# --- the guest kernel: Debian's, unpacked, never installed -----------------------------------
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -1
}
kpkg=$(kernel_package)
if [ -z "$kpkg" ]; then
  # apt knows no kernel yet: a cached one still serves, else the package lists are fetched.
  kpkg=$(cd "$cache" && ls -d linux-image-*/ 2>/dev/null | tail -1 | tr -d /)
  if [ -z "$kpkg" ] && apt-get update >"$cache/update.log" 2>&1; then
    kpkg=$(kernel_package)
  fi
fi
[ -n "$kpkg" ] || fail "cannot tell which kernel package linux-image-amd64 depends on (apt-get update?)"
kdir=$cache/$kpkg
if [ ! -s "$kdir/vmlinux" ] || [ ! -d "$kdir/modules" ]; then
  # One kernel at a time: an older one goes when linux-image-amd64 moves on.
  rm -rf "$cache"/linux-image-*
  mkdir -p "$kdir"
  echo "vm_test: fetching $kpkg" >&2
  if ! (cd "$cache" && { apt-get download "$kpkg" || { apt-get update && apt-get download "$kpkg"; }; }) \
    >"$cache/download.log" 2>&1; then
    tail -5 "$cache/download.log" >&2
    fail "cannot download the kernel package $kpkg (apt-get download failed)"
  fi
  deb=$(ls "$cache"/"$kpkg"_*.deb | head -1)
  dpkg-deb -x "$deb" "$kdir/pkg"
  # The bzImage's payload is xz: cut the ELF vmlinux out of it, which QEMU boots through its
  # PVH entry without the decompression that costs seconds under TCG.
  vmlinuz=$(ls "$kdir"/pkg/boot/vmlinuz-*)
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1)
  [ -n "$offset" ] || fail "no xz payload in $vmlinuz"
  # (Through a file: xz stops at the end of its stream, and a pipe would fail on the rest.)
  tail -c +$((offset + 1)) "$vmlinuz" >"$kdir/payload.xz"
  xz -dc --single-stream "$kdir/payload.xz" >"$kdir/vmlinux.tmp"
  rm "$kdir/payload.xz"
  mv "$kdir/vmlinux.tmp" "$kdir/vmlinux"
  mkdir -p "$kdir/modules"
  find "$kdir"/pkg/lib/modules -name '*.ko' -path '*/drivers/*' \
    \( -path '*/virtio/*' -o -path '*/usb/*' -o -name 'virtio_console.ko' \) \
    -exec cp {} "$kdir/modules/" \;
  rm -rf "$kdir/pkg" "$deb"
fi
vmlinux=$kdir/vmlinux

# The modules to load, each after the ones it depends on.
load_order=()
add_module() {
  local name=$1 file dep deps
  for m in "${load_order[@]}"; do [ "$m" = "$name" ] && return 0; done
  file=$kdir/modules/$name.ko
  [ -f "$file" ] || fail "module $name not in $kpkg"
  deps=$(strings "$file" | sed -n 's/^depends=//p' | head -1 | tr , ' ')
  for dep in $deps; do add_module "$dep"; done
  load_order+=("$name")
}
for m in virtio_pci virtio_console xhci-pci ftdi_sio; do add_module "$m"; done

# --- the initramfs -----------------------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/boot-vmtest-XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "${VM_TEST_KEEP:-}" ]; then echo "vm_test: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

rootfs=$work/rootfs
mkdir -p "$rootfs"/{bin,proc,sys,dev,mods}
cp /bin/busybox "$rootfs/bin/"
cp "$boot_bin" "$rootfs/bin/boot"
cp "$build/tools/vmtest/port_holder" "$rootfs/bin/"
for lib in $(for b in "$boot_bin" "$build/tools/vmtest/port_holder"; do
  ldd "$b" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'
done | sort -u); do
  mkdir -p "$rootfs$(dirname "$lib")"
  cp -L "$lib" "$rootfs$lib"
done
for m in "${load_order[@]}"; do cp "$kdir/modules/$m.ko" "$rootfs/mods/"; done
echo "${load_order[*]}" >"$rootfs/mods/order"
cp demo/demo.img "$rootfs/demo.img"
"$mkimage" --dump demo/demo.img | sed 's/ *$//' >"$work/records"
cp tools/vmtest/guest_init.sh "$rootfs/init"
chmod +x "$rootfs/init"
(cd "$rootfs" && find . | cpio -o -H newc --quiet) >"$work/initrd.cpio"

# --- one scenario -----------------------------------------------------------------------------
figures=$work/figures.jsonl
passed=0
failed=0
reruns=0

wait_file() {
  local file=$1 pid=$2 what=$3 i
  for ((i = 0; i < 500; i++)); do
    [ -s "$file" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.02
  done
  echo "vm_test: $what not ready" >&2
  return 1
}

# Why a guest run says nothing about boot: QEMU itself crashed (a signal other than the
# time-out's), or the guest kernel died (TCG has been seen to crash both, rarely, whatever
# the guest runs). Prints the reason, or nothing.
emulator_fault() {
  local dir=$1 status=$2
  local crash='Kernel panic|Oops|BUG:|general protection fault|invalid opcode'
  if [ "$status" -gt 128 ]; then
    echo "QEMU died with signal $((status - 128))"
  elif grep -q 'Attempted to kill init' "$dir/kernel.txt" 2>/dev/null; then
    # boot runs under a time-out in a child of init: this is the guest's harness, not boot.
    echo "the guest's init ended ($(grep -m1 -B3 'Attempted to kill init' "$dir/kernel.txt" |
      tr '\n' ' ' | tr -s ' '))"
  elif grep -qE "$crash" "$dir/kernel.txt" 2>/dev/null; then
    echo "the guest kernel crashed: $(grep -m1 -E "$crash" "$dir/kernel.txt")"
  fi
}

# run_scenario NAME GUEST MODE PORT EXPECT [follower args...]
# A run spoiled by an emulator fault is run once more, and the line says so; a second
# fault, or any failure of boot's own, fails the scenario.
run_scenario() {
  local try fault=""
  for try in 1 2; do
    attempt "$try" "$fault" "$@" && return 0
    fault=$attempt_fault
    [ -n "$fault" ] && [ "$try" -eq 1 ] || break
    echo "vm_test: $1: $fault; running it again" >&2
    reruns=$((reruns + 1))
  done
  if [ -n "$fault" ]; then
    echo "$1: FAILED: $fault (twice)"
  fi
  failed=$((failed + 1))
}

# attempt TRY FAULT NAME GUEST MODE PORT EXPECT [follower args...]: 0 when the scenario
# passed; otherwise prints its failure, unless the run met an emulator fault (left in
# attempt_fault) that a second try may clear.
attempt_fault=""
attempt() {
  local try=$1 earlier=$2 name=$3 guest=$4 mode=$5 port=$6 expect=$7
  shift 7
  attempt_fault=""
  local dir=$work/$guest.$try
  mkdir -p "$dir"
  "$bootnode" --udp 0 --bind 127.0.0.1 --verbose --log "$dir/node.log" \
    --ready-file "$dir/node.ready" >/dev/null 2>"$dir/node.err" &
  local node_pid=$!
  pids+=("$node_pid")
  wait_file "$dir/node.ready" "$node_pid" bootnode || {
    echo "$name: FAILED: bootnode did not start: $(cat "$dir/node.err")"
    return 1
  }
  local node_addr
  node_addr=$(sed 's/^udp on //' "$dir/node.ready")
  python3 tools/vmtest/follow.py --chardev "$dir/line.sock" --trace "$dir/trace.log" \
    --node "$node_addr" --units "$dir/units.jsonl" --wire "$dir/wire.bin" \
    --summary "$dir/follow.json" --ready "$dir/follow.ready" --qmp "$dir/qmp.sock" "$@" \
    2>"$dir/follow.err" &
  local follow_pid=$!
  pids+=("$follow_pid")
  wait_file "$dir/follow.ready" "$follow_pid" follower || true

  local device
  if [ "$mode" = 8250 ]; then
    device=(-device isa-serial,chardev=line,index=1 -trace 'serial_*')
  else
    device=(-device qemu-xhci -device usb-serial,chardev=line,id=adapter
      -trace 'usb_serial_*' -trace 'usb_xhci_xfer_*')
  fi
  local qemu_status=0
  timeout 180 qemu-system-x86_64 -M pc -accel tcg -m 256 -nodefaults -no-user-config \
    -display none -no-reboot -kernel "$vmlinux" -initrd "$work/initrd.cpio" \
    -append "console=hvc0 loglevel=3 panic=-1 vmtest=$guest" \
    -device virtio-serial-pci -chardev file,id=con,path="$dir/kernel.txt" \
    -device virtconsole,chardev=con -chardev file,id=out,path="$dir/report.txt" \
    -device virtserialport,chardev=out,name=report \
    -chardev socket,id=line,path="$dir/line.sock" \
    -qmp unix:"$dir/qmp.sock",server=on,wait=off \
    "${device[@]}" -D "$dir/trace.log" -msg timestamp=on >"$dir/qemu.out" 2>&1 ||
    qemu_status=$?
  local follow_status=0
  wait "$follow_pid" || follow_status=$?
  kill -TERM "$node_pid" 2>/dev/null || true
  wait "$node_pid" || true
  attempt_fault=$(emulator_fault "$dir" "$qemu_status")
  [ -z "$attempt_fault" ] || return 1
  if [ "$qemu_status" -ne 0 ] || [ "$follow_status" -ne 0 ] || [ ! -s "$dir/follow.json" ]; then
    echo "$name: FAILED: qemu exit $qemu_status, follower exit $follow_status:" \
      "$(tail -q -n 3 "$dir/qemu.out" "$dir/follow.err" | tr '\n' ' ')"
    return 1
  fi
  local note=""
  [ -z "$earlier" ] || note=" (second run: $earlier)"
  if python3 tools/vmtest/check.py --name "$name$note" --mode "$mode" --expect "$expect" \
    --port "$port" --dir "$dir" --records "$work/records" --figures "$figures"; then
    passed=$((passed + 1))
    return 0
  fi
  return 1
}

echo "vm_test: $kpkg, QEMU $(qemu-system-x86_64 --version | head -1 | awk '{print $4}'), boot $boot_bin" >&2
for s in $scenarios; do
  case $s in
    8250) run_scenario "8250 -2 download" 8250 8250 COM2 download ;;
    usb) run_scenario "ftdi_sio download" usb ftdi /dev/ttyUSB0 download ;;
    unplug) run_scenario "ftdi_sio hot unplug" unplug ftdi /dev/ttyUSB0 unplug --unplug-after 9 ;;
    restart) run_scenario "ftdi_sio port restart" restart ftdi /dev/ttyUSB0 restart ;;
    *) fail "unknown scenario $s" ;;
  esac
done

python3 - "$figures" "$passed" "$failed" "$(($(date +%s) - started))" "$reruns" <<'EOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])] if __import__("os").path.exists(sys.argv[1]) else []
uart = next((r for r in rows if "gap" in r), {})
usb = [r for r in rows if "refused" in r]
parts = ["%s passed, %s failed, %s s" % (sys.argv[2], sys.argv[3], sys.argv[4])]
if sys.argv[5] != "0":
    parts[0] += ", %s run again after an emulator fault" % sys.argv[5]
if uart:
    parts.append("8250: %s frames, %s bytes, divisor %s, first byte to space %s, lead %s"
                 % (uart.get("frames"), uart.get("bytes"),
                    "/".join(map(str, uart.get("divisor", []))), uart.get("gap"),
                    uart.get("lead")))
if usb:
    parts.append("ftdi_sio: %d frames checked, %d parity requests refused by the device, "
                 "%d kernel FAILED lines" % (sum(r.get("frames", 0) for r in usb),
                                             sum(r["refused"] for r in usb),
                                             sum(r.get("kernel_failed", 0) for r in usb)))
print("vm_test summary: " + "; ".join(parts))
EOF
[ "$failed" -eq 0 ] || exit 1
