#!/usr/bin/env python3
"""Stands between a guest's serial port and the simulated node.

QEMU's chardev carries bytes only: the ninth bit the guest's driver put on the line is lost
on the way. This follower reads QEMU's trace as it is written and matches every byte that
comes out of the chardev to the write the trace shows for it, with the parity in force then:
a byte sent with mark parity starts a unit (a command frame or a record), bytes sent with
space parity continue it. A unit is handed to bootnode (over UDP, one datagram per unit) once
the parity is back at space and the driver has found its transmitter empty (its drain);
nothing here waits for a silence, which a loaded host can stretch at will. The node's replies
go back into the chardev unmarked, as the guest's UART receives them.

With --unplug-after N it also pulls the USB adapter out through QMP right after handing the
node its Nth unit, and puts it back a moment later; a unit the adapter was in the middle of
when it went is logged, not handed over.
"""

import argparse
import collections
import json
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_trace import Parser  # noqa: E402

# A unit that still waits for its end after this long with nothing new on the line or in
# the trace is handed over anyway, and counted: it means the trace lost its end.
STALE_UNIT_S = 0.5
POLL_S = 0.002


class Qmp:
    """Just enough of QMP for device_del/device_add, run on a thread of its own."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.file = self.sock.makefile("rw", encoding="utf-8")
        json.loads(self.file.readline())  # greeting
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        self.file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            reply = json.loads(self.file.readline())
            if "return" in reply or "error" in reply:
                return reply

    def wait_event(self, name, timeout):
        self.sock.settimeout(timeout)
        try:
            while True:
                if json.loads(self.file.readline()).get("event") == name:
                    return True
        except (socket.timeout, ValueError):
            return False
        finally:
            self.sock.settimeout(None)


class Framer:
    """Cuts the line into units: walks the trace's events in order, a data event waiting
    for its bytes from the chardev. `on_unit(bytes, how)` gets each unit; how is "done"
    (back at space and drained), "cut" (the next mark came first), "stale", or "resumed"
    (a unit the adapter's unplug interrupted, finished by the bytes that follow the replug).
    `on_dropped(bytes)` gets an interrupted unit that a new frame's mark byte ends instead."""

    def __init__(self, on_unit, on_dropped=None):
        self.on_unit = on_unit
        self.on_dropped = on_dropped
        self.interrupted = False  # the open unit was begun before an unplug
        self.items = collections.deque()
        self.line = bytearray()  # bytes out of the chardev not yet matched to the trace
        self.ninth = None
        self.idle = False
        self.unit = bytearray()
        self.stats = collections.Counter()

    def hand_over(self, how):
        unit, self.unit = bytes(self.unit), bytearray()
        if self.interrupted and how == "done":
            how = "resumed"
        self.interrupted = False
        self.on_unit(unit, how)

    def interrupt(self):
        """The adapter went away: a node keeps the unit it was taking, and finishes it with
        the bytes the sender writes after the replug, unless a new frame starts first."""
        self.interrupted = bool(self.unit)

    def drop_interrupted(self):
        unit, self.unit = bytes(self.unit), bytearray()
        self.interrupted = False
        if self.on_dropped:
            self.on_dropped(unit)

    def take_byte(self, value, ninth, traced):
        self.stats["bytes"] += 1
        if traced is not None and traced != value:
            self.stats["mismatched"] += 1
        if ninth is None:
            self.stats["unmarked"] += 1  # a line without stick parity: as good as space
            ninth = 0
        if ninth == 1:
            if self.interrupted:
                self.drop_interrupted()
            elif self.unit:
                self.hand_over("cut")
            self.unit.append(value)
        elif self.unit:
            self.unit.append(value)
        else:
            self.stats["stray"] += 1

    def process(self):
        while self.items:
            event = self.items[0]
            if event.kind == "data":
                if len(self.line) < event.count:
                    break
                for i in range(event.count):
                    self.take_byte(self.line[i], self.ninth, event.byte)
                del self.line[: event.count]
                self.idle = False
            elif event.kind == "parity":
                self.ninth = event.ninth
                self.idle = False
            elif event.kind == "idle":
                self.idle = True
            self.items.popleft()
            if self.unit and self.ninth == 0 and self.idle:
                self.hand_over("done")


class Follower:
    def __init__(self, args, chardev, node):
        self.args = args
        self.chardev = chardev
        self.node = node
        self.parser = Parser()
        self.framer = Framer(self.dispatch, self.dropped)
        self.trace = open(args.trace, "rb")
        self.partial = b""
        self.last_activity = time.monotonic()
        self.units_log = open(args.units, "w")
        self.wire = open(args.wire, "wb")
        self.stats = self.framer.stats
        self.unplug = {}
        self.unplug_thread = None
        self.pull_now = threading.Event()  # the Nth unit is with the node
        self.away = threading.Event()  # the adapter is being pulled or is out
        self.back_due = threading.Event()  # out for the pause: settle the line, then re-add
        self.settled = threading.Event()

    def pump_trace(self):
        chunk = self.trace.read()
        if not chunk:
            return False
        lines = (self.partial + chunk).split(b"\n")
        self.partial = lines.pop()
        for line in lines:
            self.framer.items.extend(self.parser.feed(line.decode("ascii", "replace")))
        return True

    def dispatch(self, unit, how):
        self.stats["units"] += 1
        if how != "done":
            self.stats["units_" + how] += 1
        self.units_log.write(json.dumps({"hex": unit.hex(" "), "end": how}) + "\n")
        self.units_log.flush()
        self.node.send(unit)
        if self.args.unplug_after and self.unplug_thread is None:
            # QMP is ready long before the unit it waits for.
            self.unplug_thread = threading.Thread(target=self.replug, daemon=True)
            self.unplug_thread.start()
        if self.args.unplug_after and self.stats["units"] == self.args.unplug_after:
            self.pull_now.set()

    def replug(self):
        qmp = Qmp(self.args.qmp)
        self.pull_now.wait()
        t0 = time.monotonic()
        self.away.set()
        qmp.command("device_del", id=self.args.usb_id)
        self.unplug["deleted"] = qmp.wait_event("DEVICE_DELETED", 10)
        self.unplug["deleted_after_s"] = round(time.monotonic() - t0, 3)
        time.sleep(self.args.replug_pause)
        self.back_due.set()
        self.settled.wait(10)
        reply = qmp.command("device_add", driver="usb-serial", chardev=self.args.usb_chardev,
                            id=self.args.usb_id)
        self.unplug["added"] = "return" in reply
        self.unplug["away_s"] = round(time.monotonic() - t0, 3)
        self.away.clear()

    def dropped(self, unit):
        """A unit the unplug interrupted and a new frame ended: the node never takes it."""
        self.stats["units_unplugged"] += 1
        self.units_log.write(json.dumps({"hex": unit.hex(" "), "end": "unplug"}) + "\n")
        self.units_log.flush()

    def settle_unplug(self):
        """Everything the old adapter sent is in by now. A unit it was in the middle of stays
        open, as at a real node: the bytes after the replug may finish it (boot's send goes on
        after a reopen), or a new frame's mark byte drops it."""
        self.pump_trace()
        self.framer.process()
        self.framer.interrupt()
        self.back_due.clear()
        self.settled.set()

    def run(self):
        while True:
            ready, _, _ = select.select([self.chardev, self.node], [], [], POLL_S)
            active = self.pump_trace()
            if self.chardev in ready:
                data = self.chardev.recv(65536)
                if not data:
                    break
                self.wire.write(data)
                self.framer.line += data
                active = True
            if self.node in ready:
                reply = self.node.recv(65536)
                self.stats["replies"] += 1
                try:
                    self.chardev.sendall(reply)
                except OSError:
                    self.stats["replies_lost"] += 1
                active = True
            now = time.monotonic()
            if active:
                self.last_activity = now
            self.framer.process()
            if self.back_due.is_set():
                self.settle_unplug()
            if (self.framer.unit and not self.away.is_set() and not self.framer.interrupted
                    and now - self.last_activity > STALE_UNIT_S):
                self.framer.hand_over("stale")
        self.pump_trace()
        self.framer.process()
        self.stats["unmatched_bytes"] = len(self.framer.line)
        if self.framer.interrupted:
            self.framer.drop_interrupted()
        elif self.framer.unit:
            self.framer.hand_over("stale")
        self.wire.close()
        self.units_log.close()
        if self.unplug_thread is not None:
            self.unplug_thread.join(5)
        return dict(self.stats, unplug=self.unplug)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--chardev", required=True, help="unix socket path QEMU's chardev connects to")
    p.add_argument("--trace", required=True, help="QEMU's trace file (-D)")
    p.add_argument("--node", required=True, help="bootnode's UDP endpoint, HOST:PORT")
    p.add_argument("--units", required=True, help="log of the units handed to the node")
    p.add_argument("--wire", required=True, help="file for the bytes out of the chardev")
    p.add_argument("--summary", required=True, help="JSON counts written at the end")
    p.add_argument("--ready", help="file written once the chardev socket listens")
    p.add_argument("--qmp", help="QMP socket of QEMU, for --unplug-after")
    p.add_argument("--unplug-after", type=int, default=0, help="unplug after this many units")
    p.add_argument("--replug-pause", type=float, default=1.0)
    p.add_argument("--usb-id", default="adapter")
    p.add_argument("--usb-chardev", default="line")
    p.add_argument("--accept-timeout", type=float, default=60)
    args = p.parse_args()

    host, port = args.node.rsplit(":", 1)
    node = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    node.connect((host, int(port)))

    # The trace file may not exist yet: QEMU creates it.
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if os.path.exists(args.chardev):
        os.unlink(args.chardev)
    listener.bind(args.chardev)
    listener.listen(1)
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("listening\n")
    listener.settimeout(args.accept_timeout)
    try:
        chardev, _ = listener.accept()
    except socket.timeout:
        print("follow: QEMU never connected", file=sys.stderr)
        return 1
    chardev.setblocking(True)
    deadline = time.monotonic() + 10
    while not os.path.exists(args.trace):
        if time.monotonic() > deadline:
            print("follow: no trace file " + args.trace, file=sys.stderr)
            return 1
        time.sleep(0.01)

    summary = Follower(args, chardev, node).run()
    with open(args.summary, "w") as f:
        json.dump(summary, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
