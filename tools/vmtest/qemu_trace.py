"""QEMU's trace of the guest's serial port, read as line events.

QEMU writes one line per event (`-trace ... -D FILE -msg timestamp=on`):
    1234@1797120977.824175:serial_write write addr 0x03 val 0x2b
Two sources are understood: the 16550 model (`serial_*`: every register the 8250 driver
touches) and the FTDI adapter model behind xHCI (`usb_serial_*`, `usb_xhci_xfer_*`: the
driver's control requests and the size of every bulk transfer). Both are turned into the same
events, so that one follower and one checker serve both:

    Event("parity", t, ninth=1|0|None, raw)  the parity in force from now on (raw: LCR or
                                             FTDI SET_DATA value); ninth None: no stick parity
    Event("data", t, count, byte)            bytes put on the line (byte: the value, known
                                             only for the 16550, where each write is one byte)
    Event("idle", t)                         the driver found its transmitter empty (a drain)
    Event("divisor", t, raw)                 16550 divisor latch written
    Event("baud", t, raw)                    FTDI rate set (QEMU's own figure)
    Event("rx", t)                           the guest read a received byte (16550)
    Event("refused", t, raw)                 the device model refused a SET_DATA value
    Event("config", t, raw)                  SET_CONFIGURATION (0: the device unconfigured)
    Event("open", t)                         DTR and RTS raised: the tty was opened
"""

import re
from dataclasses import dataclass
from typing import Optional

LINE = re.compile(r"^\d+@(\d+\.\d+):(\w+) (.*)$")

# 16550 registers (offsets from the port base) and bits.
THR, IER, LCR, LSR = 0, 1, 3, 5
LCR_DLAB = 0x80
LCR_PARITY = 0x08  # parity enable
LCR_EVEN = 0x10  # even parity select; with stick parity: the bit is 0 (space)
LCR_STICK = 0x20
IER_THRI = 0x02

# FTDI vendor requests as QEMU's trace prints them (request type << 8 | request).
FTDI_SET_DATA = 0x4004
FTDI_GET_MODEM_STATUS = 0xC005
USB_SET_CONFIGURATION = 0x0009
# DTR and RTS raised: what the tty layer does at every open of the port.
FTDI_MODEM_CTRL = 0x4001
FTDI_RAISE_DTR_RTS = 0x0303
FTDI_PARITY_MARK, FTDI_PARITY_SPACE = 3, 4
# The FTDI model's bulk OUT endpoint is 2: xHCI endpoint id 2 * 2 + 0.
FTDI_OUT_EPID = 4


@dataclass
class Event:
    kind: str
    t: float
    ninth: Optional[int] = None
    raw: int = 0
    count: int = 0
    byte: Optional[int] = None


def lcr_ninth(lcr):
    """The ninth bit an LCR value sends: 1 for mark, 0 for space, None without stick parity."""
    if not lcr & LCR_PARITY or not lcr & LCR_STICK:
        return None
    return 0 if lcr & LCR_EVEN else 1


def set_data_ninth(value):
    parity = (value >> 8) & 7
    return {FTDI_PARITY_MARK: 1, FTDI_PARITY_SPACE: 0}.get(parity)


class Parser:
    """Feeds on trace lines (whole ones) and returns their events; keeps the register state
    a line alone does not show (DLAB, whether the transmit interrupt is on)."""

    def __init__(self):
        self.lcr = 0
        self.tx_on = False
        self.dll = None
        self.xfer_epid = {}

    def feed(self, line):
        m = LINE.match(line)
        if not m:
            return []
        t, name, rest = float(m.group(1)), m.group(2), m.group(3)
        if name in ("serial_write", "serial_read"):
            return self._uart(t, name == "serial_write", rest)
        if name == "usb_serial_handle_control":
            return self._control(t, rest)
        if name == "usb_serial_unsupported_parity":
            value = int(rest.rsplit(" ", 1)[1])
            return [Event("refused", t, raw=value)]
        if name == "usb_serial_set_baud":
            return [Event("baud", t, raw=int(rest.rsplit(" ", 1)[1]))]
        if name == "usb_xhci_xfer_start":
            m2 = re.match(r"(0x[0-9a-f]+): slotid \d+, epid (\d+)", rest)
            if m2:
                self.xfer_epid[m2.group(1)] = int(m2.group(2))
            return []
        if name == "usb_xhci_xfer_success":
            m2 = re.match(r"(0x[0-9a-f]+): len (\d+)", rest)
            if m2 and self.xfer_epid.get(m2.group(1)) == FTDI_OUT_EPID and int(m2.group(2)) > 0:
                return [Event("data", t, count=int(m2.group(2)))]
        return []

    def _uart(self, t, write, rest):
        m = re.match(r"(?:write|read) addr 0x([0-9a-f]+) val 0x([0-9a-f]+)", rest)
        if not m:
            return []
        addr, val = int(m.group(1), 16), int(m.group(2), 16)
        dlab = self.lcr & LCR_DLAB
        if write:
            if addr == LCR:
                self.lcr = val
                return [Event("parity", t, ninth=lcr_ninth(val), raw=val)]
            if addr == THR and dlab:
                self.dll = val
            elif addr == IER and dlab:
                return [Event("divisor", t, raw=(val << 8) | (self.dll or 0))]
            elif addr == THR:
                return [Event("data", t, count=1, byte=val)]
            elif addr == IER:
                self.tx_on = bool(val & IER_THRI)
            return []
        if addr == LSR and not self.tx_on:
            return [Event("idle", t)]
        if addr == THR and not dlab:
            return [Event("rx", t)]
        return []

    def _control(self, t, rest):
        m = re.search(r"got control 0x([0-9a-f]+), value 0x([0-9a-f]+)", rest)
        if not m:
            return []
        request, value = int(m.group(1), 16), int(m.group(2), 16)
        if request == FTDI_SET_DATA:
            return [Event("parity", t, ninth=set_data_ninth(value), raw=value)]
        if request == FTDI_GET_MODEM_STATUS:
            return [Event("idle", t)]
        if request == USB_SET_CONFIGURATION:
            return [Event("config", t, raw=value)]
        if request == FTDI_MODEM_CTRL and value == FTDI_RAISE_DTR_RTS:
            return [Event("open", t)]
        return []


def read_events(path):
    parser = Parser()
    events = []
    with open(path, encoding="ascii", errors="replace") as f:
        for line in f:
            events.extend(parser.feed(line.rstrip("\n")))
    return events
