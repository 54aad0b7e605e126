#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: the worked frames, replies, records and
texts of the protocol, plus a few inputs that reach the edges (ring wrap, retries, echoes).

Run from anywhere; it rewrites fuzz/corpus/<target>/seed_* and leaves other files (inputs
that the fuzzer found) alone."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc8(seed, data):
    crc = seed
    for b in data:
        for _ in range(8):
            mix = (crc ^ b) & 1
            crc >>= 1
            if mix:
                crc ^= 0x8C
            b >>= 1
    return crc


def rev(b):
    return int(f"{b:08b}"[::-1], 2)


def mask_frame(step, plain_tail):
    return bytes([(step - 1) & 0xFF]) + bytes(
        p ^ ((0x63 + n * step) & 0xFF) for n, p in enumerate(plain_tail, start=1))


def reply(step, seed, payload):
    plain = bytes([0x02, len(payload)]) + bytes(payload)
    return mask_frame(step, plain + bytes([crc8(seed, plain[1:])]))


def check_entry(n, k, c):
    return ((0x63 + n * (c + 1)) % 256) ^ k


def ack(n, k, c, filler=0):
    return bytes([c] + [filler] * (n - 1) + [check_entry(n, k, c)])


def stored(records):
    out = b""
    for r in records:
        out += bytes([rev(len(r))]) + bytes(rev(b) for b in r)
    return out


def chunks(*parts):
    return b"".join(struct.pack(">H", len(p)) + p for p in parts)


def txn_input(flags, node, code, length, seed, *parts):
    return bytes([flags]) + struct.pack(">I", node) + bytes([code, length, seed]) + chunks(*parts)


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name.startswith("seed_"):
            os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(folder, "seed_" + name), "wb") as f:
            f.write(data)


def main():
    nul = "\0"
    write("fuzz_options", {
        "port": "-3",
        "endpoint": "-192.168.1.10:5000t",
        "device_path": "-/dev/ttyUSB0",
        "numbers": nul.join(["-n0x10", "-f16", "-n010", "-fxyz"]),
        "no_address": "-n-256",
        "no_address_hex": "-n0xFFFFFF00",
        "overflow": "-n99999999999" + nul + "-f-99999999999",
        "password_empty": "-p",
        "password_long": "-p0102030405060708",
        "password_one": "-p0A",
        "password_odd": "-p 1 2\t3-1+f0xg",
        "verbose": nul.join(["-v", "-verbose", "-vx"]),
        "bad_dash": "-",
        "bad_letter": "-x",
        "bad_upper": "-N5",
        "bad_colon": "-:5000",
        "two_paths": nul.join(["first.bin", "second.bin"]),
        "empty_path": "-3" + nul,
        "builtin_then_line": nul.join(["-2", "-v", "-5"]),
        "spaces": "  -3   -v  image.bin ",
        "line_end": "-n16\n" + nul + "image.bin\n",
        "everything": nul.join(["-7", "-n0x12", "-p3B38363688323500", "-f0x1F00000", "-v",
                                "boot.img"]),
    })

    worked = [1, 2, 3, 4, 5]
    write("fuzz_image", {
        "worked_record": bytes([0xA0, 0x80, 0x40, 0xC0, 0x20, 0xA0]),
        "record_9": stored([list(range(1, 10))]),
        "record_1": stored([[0x42]]),
        "record_255": stored([[i & 0xFF for i in range(255)]]),
        "three_classes": stored([worked, list(range(0x10, 0x19)), [0xFE, 0xFF, 0x00]]),
        "retry": stored([[1, 2, 3, 4, 0x80], [0x11, 0x21]]),
        "overrun": bytes([0xA0, 0x80, 0x40]),
        "empty_record": bytes([0x00]) + stored([worked]),
        "trailing_length": stored([worked]) + bytes([0x80]),
    })

    worked_reply = bytes.fromhex("096F7E80F3C3ABBBB0BD89CACF")
    assert worked_reply == reply(0x0A, 0x12, [0x01, 0x78, 0x56, 0x34, 0x12, 0x03, 0x00,
                                              0x4E, 0x1B])
    empty_reply = reply(0x0A, 0x12, [])
    bad_crc = bytearray(reply(0x21, 0x12, [0x01, 0x55]))
    bad_crc[-1] ^= 0x01
    write("fuzz_txn_scan", {
        "worked_reply": txn_input(0, 0x12, 0x01, 1, 0, worked_reply),
        "worked_reply_direct": txn_input(2, 0x12, 0x01, 1, 0, worked_reply),
        "idle_before": txn_input(0, 0x12, 0x01, 1, 0, b"\xff\xff\x10" + worked_reply),
        "empty_reply": txn_input(0, 0x12, 0x01, 1, 0, empty_reply),
        "bad_crc_then_reply": txn_input(0, 0x12, 0x01, 1, 0, bytes(bad_crc) + worked_reply),
        "other_seed": txn_input(0, 0x12, 0x01, 1, 0, reply(0x0A, 0x13, [0x01, 0x02])),
        "wrong_echo": txn_input(0, 0x12, 0x00, 1, 0, worked_reply),
        "echo_no_address": txn_input(1, 0xFFFFFF00, 0x01, 1, 0, b""),
        "echo_long_address": txn_input(1, 0x12345678, 0x01, 1, 0,
                                       reply(0x0A, 0x78, [0x01, 0x09])),
        "open_command": txn_input(0, 0x12, 0x00, 8, 3, reply(0x05, 0x12, [0x00])),
        "two_exchanges": txn_input(0, 0x12, 0x01, 1, 0, worked_reply[:7], worked_reply),
        "ring_wrap": txn_input(0, 0x12, 0x01, 1, 0, bytes(600) + worked_reply),
        "no_payload": txn_input(0, 0x12, 0x01, 0, 0, worked_reply),
        "long_false_start": txn_input(0, 0x12, 0x01, 1, 0,
                                      mask_frame(0x40, [0x02, 0xF0]) + worked_reply),
    })

    write("fuzz_record_scan", {
        "worked_scan": bytes([5]) + chunks(bytes.fromhex("FF1004112233 7B".replace(" ", ""))),
        "class_9": bytes([9]) + chunks(ack(5, 0xB3, 0x00)),
        "class_other": bytes([1]) + chunks(ack(5, 0x4C, 0x7F, 0xAA)),
        "retry": bytes([5]) + chunks(b"\x10\x04\x11", ack(4, 0x0C, 0x80)),
        "idle_only": bytes([3]) + chunks(b"\xff" * 20),
        "ring_wrap": bytes([7]) + chunks(bytes(range(256)) * 3 + ack(5, 0x4C, 0xFE)),
        "empty_record": bytes([0]) + chunks(ack(5, 0x4C, 0x00)),
    })

    write("fuzz_endpoint", {
        "udp_client": "192.168.1.10:5000",
        "tcp_client": "192.168.1.10:5000t",
        "udp_bound": ":5000",
        "tcp_listener": ":5000T",
        "host_only": "10.0.0.255",
        "hex_port": "127.0.0.1:0x10",
        "octal_port": "127.0.0.1:010",
        "big_port": "127.0.0.1:65537",
        "short_forms": "0x7f.1:99",
        "three_parts": "10.1.65535:1",
        "leading_t": "t1.2.3.4:5",
        "space_after_host": "1.2.3.4 x:80",
        "all_ones": "255.255.255.255:1",
        "bad_octal": "08.1.2.3:1",
        "second_colon": "1.2.3.4:5:6",
    })


if __name__ == "__main__":
    main()
