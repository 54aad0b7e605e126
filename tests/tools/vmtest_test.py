#!/usr/bin/env python3
"""The virtual-machine stage's host side on recorded shapes of QEMU's trace: what the trace
lines mean, how the follower cuts the line into units, and how the checker lines the node's
units up with the writes. Run: python3 tests/tools/vmtest_test.py"""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing left beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/vmtest"))
from check import undrained, walk_units  # noqa: E402
from follow import Framer  # noqa: E402
from qemu_trace import Event, Parser  # noqa: E402


def uart(op, addr, val, t="1.000000"):
    return "9@%s:serial_%s %s addr 0x%02x val 0x%02x" % (t, op, op, addr, val)


def control(request, value):
    return "9@1.0:usb_serial_handle_control dev 0:1 got control 0x%x, value 0x%x" % (request, value)


def kinds(events):
    return [(e.kind, e.ninth, e.raw, e.count, e.byte) for e in events]


class ParserTest(unittest.TestCase):
    def feed(self, lines):
        parser = Parser()
        return [e for line in lines for e in parser.feed(line)]

    def test_uart_registers(self):
        events = self.feed([
            uart("write", 3, 0xAB),  # DLAB with mark: the divisor follows
            uart("write", 0, 0x04),
            uart("write", 1, 0x00),
            uart("write", 3, 0x2B),
            uart("write", 1, 0x0F),  # transmit interrupt on: reads of LSR are the IRQ's
            uart("read", 5, 0x60),
            uart("write", 0, 0x55),
            uart("write", 1, 0x0D),  # transmit interrupt off: a read of LSR is a drain
            uart("read", 5, 0x60),
            uart("write", 3, 0x3B),
            uart("read", 0, 0x41),
            uart("write", 3, 0x1B),  # even parity, not stick: no ninth bit
            "garbage line",
        ])
        self.assertEqual(kinds(events), [
            ("parity", 1, 0xAB, 0, None),
            ("divisor", None, 4, 0, None),
            ("parity", 1, 0x2B, 0, None),
            ("data", None, 0, 1, 0x55),
            ("idle", None, 0, 0, None),
            ("parity", 0, 0x3B, 0, None),
            ("rx", None, 0, 0, None),
            ("parity", None, 0x1B, 0, None),
        ])

    def test_ftdi_requests_and_transfers(self):
        events = self.feed([
            control(0x4004, 0x308),
            "9@1.0:usb_serial_unsupported_parity dev 0:1 unsupported parity 768",
            "9@1.0:usb_xhci_xfer_start 0x7f00: slotid 1, epid 4, streamid 0",
            "9@1.0:usb_xhci_xfer_start 0x7f08: slotid 1, epid 3, streamid 0",
            "9@1.0:usb_xhci_xfer_success 0x7f08: len 2",  # bulk IN: the modem status
            "9@1.0:usb_xhci_xfer_success 0x7f00: len 1",
            control(0xC005, 0),
            control(0x4004, 0x408),
            "9@1.0:usb_serial_set_baud dev 0:1 baud rate 28811",
            control(0x0009, 1),
            control(0x4001, 0x303),
            control(0x4001, 0x300),
            control(0x0009, 0),
        ])
        self.assertEqual(kinds(events), [
            ("parity", 1, 0x308, 0, None),
            ("refused", None, 768, 0, None),
            ("data", None, 0, 1, None),
            ("idle", None, 0, 0, None),
            ("parity", 0, 0x408, 0, None),
            ("baud", None, 28811, 0, None),
            ("config", None, 1, 0, None),
            ("open", None, 0, 0, None),
            ("config", None, 0, 0, None),
        ])


def mark(t=0.0):
    return Event("parity", t, ninth=1)


def space(t=0.0):
    return Event("parity", t, ninth=0)


def idle(t=0.0):
    return Event("idle", t)


def data(count=1, byte=None, t=0.0):
    return Event("data", t, count=count, byte=byte)


class FramerTest(unittest.TestCase):
    def setUp(self):
        self.units = []
        self.framer = Framer(lambda unit, how: self.units.append((unit.hex(), how)))

    def run_line(self, events, line):
        self.framer.items.extend(events)
        self.framer.line += line
        self.framer.process()

    def test_units_end_at_the_drain_under_space(self):
        frame = [mark(), data(), idle(), space(), data(3), idle()]
        one_byte_record = [mark(), data(), idle(), space(), idle()]
        self.run_line(frame + one_byte_record, b"\x12abc\x13")
        self.assertEqual(self.units, [("12616263", "done"), ("13", "done")])
        self.assertEqual(self.framer.stats["bytes"], 5)

    def test_a_unit_waits_for_its_bytes_and_for_the_drain(self):
        self.run_line([mark(), data(), idle(), space(), data(2)], b"\x12")
        self.assertEqual(self.units, [])
        self.run_line([], b"ab")
        self.assertEqual(self.units, [])  # back at space, but not drained yet
        self.run_line([idle()], b"")
        self.assertEqual(self.units, [("126162", "done")])

    def test_the_drain_under_mark_ends_nothing(self):
        self.run_line([mark(), data(), idle()], b"\x12")
        self.assertEqual(self.units, [])
        self.assertEqual(self.framer.unit, b"\x12")

    def test_every_byte_under_mark_is_a_unit_of_its_own(self):
        self.run_line([mark(), data(3), idle()], b"abc")
        self.assertEqual(self.units, [("61", "cut"), ("62", "cut")])
        self.assertEqual(self.framer.unit, b"c")

    def test_a_unit_interrupted_by_an_unplug(self):
        # Finished by the space bytes written after the replug: the node takes it whole.
        self.run_line([mark(), data(), idle()], b"\x12")
        self.framer.interrupt()
        self.run_line([space(), data(2), idle()], b"ab")
        self.assertEqual(self.units, [("126162", "resumed")])
        # Ended by a new frame's mark byte: dropped, never handed over, and the frame goes on.
        dropped = []
        self.framer.on_dropped = lambda unit: dropped.append(unit.hex())
        self.units.clear()
        self.run_line([mark(), data(), idle()], b"\x12")
        self.framer.interrupt()
        self.run_line([mark(), data(), idle(), space(), data(), idle()], b"\x13c")
        self.assertEqual(dropped, ["12"])
        self.assertEqual(self.units, [("1363", "done")])
        # Nothing open at the unplug: nothing is held.
        self.framer.interrupt()
        self.assertFalse(self.framer.interrupted)

    def test_line_faults_are_counted(self):
        # A space byte with no unit open; a 16550 byte that differs from its write; a byte
        # with no stick parity in force.
        self.run_line([space(), data(byte=0x20), mark(), data(byte=0x12), idle(),
                       Event("parity", 0, ninth=None), data(), idle()], b"\x20\x99x")
        self.assertEqual(self.framer.stats["stray"], 1)
        self.assertEqual(self.framer.stats["mismatched"], 1)
        self.assertEqual(self.framer.stats["unmarked"], 1)
        # Without stick parity the line is not back at space: the unit waits.
        self.assertEqual(self.units, [])
        self.assertEqual(self.framer.unit, b"\x99x")


class CheckerTest(unittest.TestCase):
    def test_units_line_up_with_the_writes(self):
        m1, d1, s1, d2 = mark(1), data(1, t=2), space(3), data(2, t=4)
        events = [m1, d1, idle(), s1, d2, idle(), mark(5), data(1, t=6)]
        walked = walk_units(events, [b"abc"])
        self.assertIsNotNone(walked)
        per_unit, left = walked
        self.assertEqual(per_unit, [[(d1, m1), (d2, s1)]])
        self.assertEqual(len(left), 1)
        # A transfer that straddles two units, or units beyond the writes: no line-up.
        self.assertIsNone(walk_units(events, [b"ab", b"c"]))
        self.assertIsNone(walk_units(events, [b"abc", b"de"]))

    def test_first_bytes_switched_before_their_drain_are_counted(self):
        drained = [mark(), data(), idle(), space(), data(2), idle()]
        switched_early = [mark(), data(), space(), idle(), data(2), idle()]
        events = drained + switched_early
        per_unit, _ = walk_units(events, [b"abc", b"abc"])
        self.assertEqual(undrained(events, per_unit), 1)
        per_unit, _ = walk_units(drained, [b"abc"])
        self.assertEqual(undrained(drained, per_unit), 0)


if __name__ == "__main__":
    unittest.main()
