#!/bin/busybox sh
# init of the test guest: loads the modules, runs boot on the port of the scenario named on
# the kernel command line (vmtest=...), prints what the host checks, marked with @@, on a
# virtio port (so that the port under test is the guest's only UART), and powers off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

for m in $(cat /mods/order); do
  case $m in
    virtio*) insmod "/mods/$m.ko" ;;
  esac
done
# The report goes to a virtio port of its own: the console (hvc0) takes the kernel's
# messages, and drops what it is given before it is fully up. The port's node appears a
# moment before the port opens; a failed redirection of `exec` would end init (and panic
# the guest), so it is tried in a subshell first, and only on the device node (a
# redirection to a name not there yet makes a plain file that would take the report).
i=0
until { [ -c /dev/vport0p1 ] && (: >>/dev/vport0p1) 2>/dev/null; } || [ $i -ge 200 ]; do
  sleep 0.05
  i=$((i + 1))
done
exec >/dev/vport0p1 2>&1

scenario=$(sed -n 's/.*vmtest=\([a-z0-9]*\).*/\1/p' /proc/cmdline)
args="-n0x12 -p3B383636883235 -f0x12300000 -v /demo.img"

wait_port() {
  i=0
  while [ ! -e "$1" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
  [ -e "$1" ] || echo "@@ no $1"
}

usb() {
  for m in $(cat /mods/order); do
    case $m in
      virtio*) ;;
      *) insmod "/mods/$m.ko" ;;
    esac
  done
  wait_port /dev/ttyUSB0
}

# A run takes a few seconds; a broken build may retry for ever, and must fail the stage soon.
run_boot() {
  echo "@@ boot begin"
  timeout 45 /bin/boot "$@" </dev/null
  echo "@@ boot exit $?"
}

case $scenario in
  8250)
    run_boot -2 $args
    ;;
  usb | unplug)
    usb
    run_boot -/dev/ttyUSB0 $args
    ;;
  restart)
    usb
    # Another holder of the port's lock, until boot's restart takes the adapter away.
    port_holder /dev/ttyUSB0 /held &
    wait_port /held
    run_boot -/dev/ttyUSB0 $args
    ;;
  *)
    echo "@@ unknown scenario '$scenario'"
    ;;
esac
dmesg | grep -E 'ttyUSB|ftdi_sio|usbserial' | sed 's/^/@@ kernel /'
poweroff -f
