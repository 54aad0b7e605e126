#!/usr/bin/env python3
"""Checks one virtual-machine run of boot against what the line and the node saw.

Reads QEMU's trace, the bytes out of the chardev, the follower's counts, the node's log and
the guest's report, and prints one line: the scenario's name, "ok" or "FAILED: <reasons>",
and its figures. The figures also go, as JSON, to --figures for the stage's summary.
Exit status 0 when every check held.
"""

import argparse
import json
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_trace import read_events  # noqa: E402

LCR_MARK, LCR_SPACE = 0x2B, 0x3B  # 8 bits, stick parity with the odd / even select
SET_DATA_MARK, SET_DATA_SPACE = 0x308, 0x408  # 8 bits, mark / space, one stop bit
UART_CLOCK, BAUD = 115200, 28800


def node_units(log_path):
    """The units the node received (its verbose "in" lines) and its new records."""
    units, records = [], []
    with open(log_path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("in  "):
                units.append(bytes.fromhex(line[4:]))
            elif line.startswith("rec "):
                records.append(line[4:].rstrip())
    return units, records


def console_parts(path):
    """From the guest's report: boot's output (backspaces of the record counter dropped), its exit status and the
    guest kernel's lines about the adapter."""
    text = open(path, encoding="utf-8", errors="replace").read()
    m = re.search(r"@@ boot begin\n(.*?)@@ boot exit (\d+)", text, re.S)
    if not m:
        return None, None, []
    out = re.sub(r"[0-9A-F]{4}\x08+", "", m.group(1)).replace("\x08", "")
    kernel = [l[len("@@ kernel ") :] for l in text.splitlines() if l.startswith("@@ kernel ")]
    return out, int(m.group(2)), kernel


def median_max_ms(values):
    if not values:
        return "n/a"
    return "median %.2f ms, max %.2f ms" % (statistics.median(values) * 1e3, max(values) * 1e3)


def walk_units(events, units):
    """Lines the node's units up with the trace's writes. Returns, per unit, the list of
    (data event, parity event in force, bytes of the unit it carries); None if the trace's
    writes and the units do not line up."""
    parity = None
    writes = []
    for e in events:
        if e.kind == "parity":
            parity = e
        elif e.kind == "data":
            writes.append((e, parity))
    result, at = [], 0
    for unit in units:
        need, pieces = len(unit), []
        while need > 0:
            if at >= len(writes):
                return None
            e, p = writes[at]
            if e.count > need:
                return None
            pieces.append((e, p))
            need -= e.count
            at += 1
        result.append(pieces)
    return result, writes[at:]


def undrained(events, per_unit):
    """Frames whose first byte the driver was not seen to drain (an empty transmitter found)
    before the switch to space: on a real line that byte could still be shifting out."""
    order = {id(e): n for n, e in enumerate(events)}
    count = 0
    for pieces in per_unit:
        drained = False
        for e in events[order[id(pieces[0][0])] + 1 :]:
            if e.kind == "idle":
                drained = True
            elif e.kind in ("parity", "data"):
                break
        count += not drained
    return count


def check_8250(events, units, cut, wire, failures, figures):
    thr = bytes(e.byte for e in events if e.kind == "data")
    if thr != wire:
        failures.append("the bytes written to the UART (%d) differ from the wire (%d)"
                        % (len(thr), len(wire)))
    # The divisor in force at each byte sent (the driver's own 9600 before boot's settings
    # does not count).
    divisor, divisors = None, set()
    for e in events:
        if e.kind == "divisor":
            divisor = e.raw
        elif e.kind == "data":
            divisors.add(divisor)
    figures["divisor"] = sorted(divisors, key=str)
    if divisors != {UART_CLOCK // BAUD}:
        failures.append("divisor latch %s at the bytes sent, want %d"
                        % (figures["divisor"], UART_CLOCK // BAUD))
    walked = walk_units(events, units)
    if walked is None:
        failures.append("the node's units do not line up with the UART writes")
        return
    per_unit, left = walked
    per_unit = [p for p, c in zip(per_unit, cut) if not c]
    if left:
        failures.append("%d bytes written to the UART never reached the node" % len(left))
    bad = 0
    for pieces in per_unit:
        for i, (_, p) in enumerate(pieces):
            want = LCR_MARK if i == 0 else LCR_SPACE
            if p is None or p.raw != want:
                bad += 1
    figures["frames"] = len(per_unit)
    figures["bytes"] = len(thr)
    if bad:
        failures.append("%d bytes sent under the wrong LCR (first byte 0x2B, rest 0x3B)" % bad)
    n = undrained(events, per_unit)
    if n:
        failures.append("%d first bytes not drained before the switch to space" % n)
    # Gap: the first byte's write to the switch to space. Lead: the guest's last read of a
    # received byte to the switch to mark for the next frame.
    gaps, leads = [], []
    order = {id(e): n for n, e in enumerate(events)}
    for pieces in per_unit:
        first, mark = pieces[0]
        n = order[id(first)]
        for e in events[n + 1 :]:
            if e.kind == "parity" and e.raw == LCR_SPACE:
                gaps.append(e.t - first.t)
                break
        if mark is not None:
            m = order[id(mark)]
            # The switch to mark rewrites the divisor: the frame starts at its first LCR write.
            while m > 0 and events[m - 1].kind in ("parity", "divisor"):
                m -= 1
            for e in reversed(events[:m]):
                if e.kind == "rx":
                    leads.append(events[m].t - e.t)
                    break
                if e.kind == "data":
                    break
    figures["gap"] = median_max_ms(gaps)
    figures["lead"] = median_max_ms(leads)


def check_ftdi(events, units, cut, wire, kernel, failures, figures):
    sent = sum(e.count for e in events if e.kind == "data")
    if sent != len(wire):
        failures.append("bulk OUT transfers carried %d bytes, the wire %d" % (sent, len(wire)))
    walked = walk_units(events, units)
    if walked is None:
        failures.append("the node's units do not line up with the bulk OUT transfers")
        return
    per_unit, left = walked
    per_unit = [p for p, c in zip(per_unit, cut) if not c]
    if left:
        failures.append("%d bulk OUT transfers never reached the node" % len(left))
    bad = 0
    for pieces in per_unit:
        first, mark = pieces[0]
        if first.count != 1 or mark is None or mark.raw != SET_DATA_MARK:
            bad += 1
        if any(p is None or p.raw != SET_DATA_SPACE for _, p in pieces[1:]):
            bad += 1
    figures["frames"] = len(per_unit)
    if bad:
        failures.append("%d frames without SET_DATA 0x308, first byte alone, SET_DATA 0x408, "
                        "rest" % bad)
    n = undrained(events, per_unit)
    if n:
        failures.append("%d first bytes not drained before SET_DATA 0x408" % n)
    figures["refused"] = sum(1 for e in events if e.kind == "refused")
    figures["kernel_failed"] = sum(1 for l in kernel if "FAILED to set" in l)
    # The rate in force at each transfer; QEMU reports what the FTDI divisor gives.
    baud, rates = None, set()
    for e in events:
        if e.kind == "baud":
            baud = e.raw
        elif e.kind == "data":
            rates.add(baud)
    figures["baud"] = sorted(rates, key=str)
    if any(r is None or abs(r - BAUD) * 100 > BAUD for r in rates):
        failures.append("rate %s at the bytes sent, want %d" % (figures["baud"], BAUD))


def describe(f):
    """The scenario's figures as one line of text."""
    g = lambda key: f.get(key, "?")  # noqa: E731
    parts = [str(g("transactions"))]
    if "divisor" in f:
        parts.append("%s frames, %s bytes; divisor %s; first byte to space %s; lead %s"
                     % (g("frames"), g("bytes"), "/".join(map(str, f["divisor"])), g("gap"),
                        g("lead")))
    else:
        parts.append("%s frames; rate %s; %s parity requests refused by the device, %s kernel "
                     "FAILED lines" % (g("frames"), "/".join(map(str, f.get("baud", []))),
                                       g("refused"), g("kernel_failed")))
    if "away_s" in f:
        parts.append("out for %s s; %s frame(s) cut by the unplug, %s finished after it; "
                     "errors: %s" % (g("away_s"), g("cut_by_unplug"), g("resumed"),
                                     " / ".join(f.get("errors", []))))
    if "failed_opens" in f:
        parts.append("%s failed opens, %s reset(s); errors: %s"
                     % (g("failed_opens"), g("resets"), " / ".join(f.get("errors", []))))
    if "attached" in f:
        parts.append("configured %s times, attached %s times" % (g("configurations"),
                                                                 g("attached")))
    return "; ".join(parts)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--name", required=True)
    p.add_argument("--mode", choices=("8250", "ftdi"), required=True)
    p.add_argument("--expect", choices=("download", "unplug", "restart"), default="download")
    p.add_argument("--port", required=True, help="the port as boot names it in messages")
    p.add_argument("--dir", required=True, help="the run's directory")
    p.add_argument("--records", required=True, help="the image's records (mkimage --dump)")
    p.add_argument("--figures", required=True, help="JSON lines file to append figures to")
    args = p.parse_args()

    d = args.dir
    failures, figures = [], {"name": args.name}
    events = read_events(os.path.join(d, "trace.log"))
    wire = open(os.path.join(d, "wire.bin"), "rb").read()
    follow = json.load(open(os.path.join(d, "follow.json")))
    received, records = node_units(os.path.join(d, "node.log"))
    # Every unit the line carried, in order; those an unplug cut short never reached the node.
    logged = [json.loads(l) for l in open(os.path.join(d, "units.jsonl"))]
    units = [bytes.fromhex(u["hex"]) for u in logged]
    cut = [u["end"] == "unplug" for u in logged]
    out, status, kernel = console_parts(os.path.join(d, "report.txt"))
    expected = [l.rstrip() for l in open(args.records) if l.strip()]

    if out is None:
        console = open(os.path.join(d, "kernel.txt"), errors="replace").read().strip()
        failures.append("the guest never ran boot to its end (its console ends: %s)"
                        % " | ".join(console.splitlines()[-3:]))
        out = ""
    elif status != 0:
        failures.append("boot exited with %s" % status)
    # Errors reported during the download come on lines of their own before its "Ok".
    if not re.search(r"^Download Memory\.\.\.(.*\n)*?(Download Memory\.\.\.)?Ok  $", out, re.M):
        failures.append("no \"Download Memory...Ok\"")
    m = re.search(r"Transaction: all=(\d+), err=(\d+)", out)
    figures["transactions"] = m.group(0) if m else None
    if records != expected:
        failures.append("the node's records differ from the image (%d records, want %d)"
                        % (len(records), len(expected)))
    for key in ("mismatched", "unmarked", "stray", "unmatched_bytes", "units_stale"):
        if follow.get(key):
            failures.append("follower: %s=%d" % (key, follow[key]))
    figures["cut_units"] = follow.get("units_cut", 0)
    if [u for u, c in zip(units, cut) if not c] != received:
        failures.append("the node received other units than the follower handed it")
    if b"".join(units) != wire:
        failures.append("the units do not add up to the bytes the wire carried")
    figures["cut_by_unplug"] = sum(cut)
    figures["resumed"] = follow.get("units_resumed", 0)

    if args.mode == "8250":
        check_8250(events, units, cut, wire, failures, figures)
    else:
        check_ftdi(events, units, cut, wire, kernel, failures, figures)

    errors = [l for l in out.splitlines() if l.startswith("Error ") or l == "Error"]
    attached = sum(1 for l in kernel if "attached to ttyUSB0" in l)
    configs = sum(1 for e in events if e.kind == "config" and e.raw != 0)
    if args.expect == "unplug":
        unplug = follow.get("unplug", {})
        if not unplug.get("deleted") or not unplug.get("added"):
            failures.append("the adapter was not unplugged and plugged back: %s" % unplug)
        if not any(l.startswith("Error " + args.port) for l in errors):
            failures.append("boot reported no error for the lost port")
        if len(set(errors)) != len(errors):
            failures.append("boot repeated an error: %s" % errors)
        if attached < 2:
            failures.append("the adapter was attached %d times, want 2" % attached)
        figures["errors"] = errors
        figures["away_s"] = unplug.get("away_s")
    if args.expect == "restart":
        resets = out.count("Reset " + args.port)
        if resets < 1:
            failures.append("no \"Reset %s\" in boot's output" % args.port)
        if not any("busy" in l for l in errors):
            failures.append("boot never found the port busy")
        if configs < 2 or attached < 2:
            failures.append("no re-enumeration after the restart (%d configurations, %d "
                            "attachments)" % (configs, attached))
        # The opens of the port between its first configuration and its unconfiguring by
        # the restart: the holder's, then every one boot tried.
        opens, configured = None, False
        for e in events:
            if e.kind == "config" and e.raw != 0 and opens is None:
                opens, configured = 0, True
            elif e.kind == "config" and e.raw == 0 and configured:
                break
            elif e.kind == "open" and configured:
                opens += 1
        failed_opens = opens - 1 if opens else None
        if failed_opens != 20:
            failures.append("boot tried %s opens before the restart, want 20" % failed_opens)
        figures["failed_opens"] = failed_opens
        figures["resets"] = resets
        figures["errors"] = errors
    if args.mode == "ftdi":
        figures["configurations"] = configs
        figures["attached"] = attached

    figures["ok"] = not failures
    with open(args.figures, "a") as f:
        f.write(json.dumps(figures) + "\n")
    verdict = "ok" if not failures else "FAILED: " + "; ".join(failures)
    print("%-22s %s | %s" % (args.name, verdict, describe(figures)))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
