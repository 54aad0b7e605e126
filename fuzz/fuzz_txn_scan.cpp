// The command transaction's reply scan over any received bytes.
//
// Input: flags (bit 0: the link echoes each sent frame; bit 1: call scan_reply on bytes
// already delivered instead of txn_exchange), node address (4 bytes, most significant
// first), command code, payload length, random seed, then chunks (two-byte length and
// bytes), each the bytes received for one transaction.
//
// Every transaction is replayed by a model of the scan over the same bytes: the result,
// the bytes taken from the link, payload_length and the whole PayloadBuffer must match.
// An accepted reply is re-validated on its own: a window of the received bytes with the
// mark, the echo and a bitwise CRC from the seed, whose payload is what the buffer holds.
#include <cstring>

#include "fuzz_support.h"
#include "link/link.h"
#include "protocol/txn.h"
#include "support/scripted_link.h"

namespace {

struct ScanResult {
  bool accepted = false;
  size_t start = 0;     // of the accepted reply
  size_t consumed = 0;  // bytes the scan had to take from the link
  uint32_t length = 0;  // payload_length afterwards
  uint8_t buffer[256];  // PayloadBuffer afterwards
};

// The scan, candidate by candidate, over the bytes the link will deliver.
ScanResult ref_scan(const Bytes& rx, uint8_t seed, const uint8_t* buffer, uint32_t length) {
  ScanResult r;
  std::memcpy(r.buffer, buffer, sizeof r.buffer);
  r.length = length;
  auto take = [&](size_t i, uint8_t& b) {
    if (i >= rx.size()) {
      r.consumed = rx.size();
      return false;
    }
    if (i + 1 > r.consumed) r.consumed = i + 1;
    b = rx[i];
    return true;
  };
  for (size_t s = 0;; ++s) {
    size_t i = s;
    uint8_t b;
    if (!take(i++, b)) return r;
    if (b == 0xFF) continue;
    uint8_t step = static_cast<uint8_t>(b + 1);
    uint8_t mask = static_cast<uint8_t>(0x63 + step);
    if (!take(i++, b)) return r;
    if ((b ^ mask) != 0x02) continue;
    mask = static_cast<uint8_t>(mask + step);
    if (!take(i++, b)) return r;
    uint8_t reply_length = b ^ mask;
    r.length = reply_length;
    uint8_t plain[256];
    plain[0] = reply_length;
    bool echo_ok = true;
    for (uint32_t k = 0; k < reply_length; ++k) {
      mask = static_cast<uint8_t>(mask + step);
      if (!take(i++, b)) return r;
      uint8_t v = b ^ mask;
      plain[1 + k] = v;
      if (k == 0 && v != r.buffer[0]) {
        echo_ok = false;
        break;
      }
      if (k >= 1) r.buffer[k] = v;
    }
    if (!echo_ok) continue;
    mask = static_cast<uint8_t>(mask + step);
    if (!take(i++, b)) return r;
    if ((b ^ mask) != ref_crc8(seed, plain, 1 + reply_length)) continue;
    r.accepted = true;
    r.start = s;
    return r;
  }
}

// A reply frame at rx[start..]: its payload (echo first) when mark, echo and CRC hold.
bool valid_reply_at(const Bytes& rx, size_t start, uint8_t seed, uint8_t code, Bytes& payload) {
  if (start + 4 > rx.size() || rx[start] == 0xFF) return false;
  uint8_t step = static_cast<uint8_t>(rx[start] + 1);
  Bytes plain;
  for (size_t n = 1; start + n < rx.size() && n < 260; ++n)
    plain.push_back(rx[start + n] ^ static_cast<uint8_t>(0x63 + n * step));
  if (plain.size() < 3 || plain[0] != 0x02) return false;
  size_t length = plain[1];
  if (plain.size() < length + 3) return false;
  if (length >= 1 && plain[2] != code) return false;
  if (ref_crc8(seed, &plain[1], 1 + length) != plain[2 + length]) return false;
  payload.assign(plain.begin() + 2, plain.begin() + 2 + static_cast<long>(length));
  return true;
}

// The frame txn_exchange must have sent for this payload, address and step.
Bytes ref_command_frame(uint32_t node_address, uint8_t step, const uint8_t* payload,
                        uint32_t length) {
  Bytes plain;
  if (node_address != 0xFFFFFF00u) {
    plain.push_back(0x1B);
    if (node_address < 0x1000000u) {
      plain.push_back(static_cast<uint8_t>(node_address));
    } else {
      plain.push_back(static_cast<uint8_t>((node_address >> 24) | 0x80));
      plain.push_back(static_cast<uint8_t>(node_address >> 16));
      plain.push_back(static_cast<uint8_t>(node_address >> 8));
      plain.push_back(static_cast<uint8_t>(node_address));
    }
  }
  plain.push_back(0x02);
  plain.push_back(static_cast<uint8_t>(length));
  plain.insert(plain.end(), payload, payload + length);
  uint8_t crc_input[256];
  crc_input[0] = static_cast<uint8_t>(length);
  std::memcpy(crc_input + 1, payload, length);
  plain.push_back(ref_crc8(static_cast<uint8_t>(node_address), crc_input, 1 + length));
  Bytes wire{static_cast<uint8_t>(step - 1)};
  for (size_t n = 1; n <= plain.size(); ++n)
    wire.push_back(plain[n - 1] ^ static_cast<uint8_t>(0x63 + n * step));
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const uint8_t flags = in.byte();
  const bool echo = (flags & 1) != 0;
  const bool direct = (flags & 2) != 0;
  const uint32_t node_address = in.u32();
  const uint8_t seed = static_cast<uint8_t>(node_address);
  const uint8_t code = in.byte();
  const uint32_t length = in.byte();
  std::srand(in.byte());

  link_reset();
  txn_reset();
  link_mode = LinkMode::network;
  ScriptedLink link;
  link.echo_sends(echo);

  std::vector<Bytes> chunks;
  do chunks.push_back(in.chunk());
  while (!in.done() && chunks.size() < 64);

  Bytes leftover;  // delivered and not read, for the direct scans
  for (const Bytes& chunk : chunks) {
    payload_buffer[0] = code;
    for (uint32_t i = 1; i < PAYLOAD_SIZE; ++i)
      payload_buffer[i] = static_cast<uint8_t>(code + 7 * i);
    payload_length = length;
    uint8_t before[256];
    std::memcpy(before, payload_buffer, sizeof before);
    const TransactionCounters counters = txn_counters;
    const size_t taken = link.bytes_taken();
    const size_t sends = link.sends().size();

    Bytes rx;
    bool ok;
    if (direct) {
      link.deliver(chunk);
      rx = leftover;
      rx.insert(rx.end(), chunk.begin(), chunk.end());
      ok = scan_reply(seed);
      FUZZ_CHECK(link.sends().size() == sends);
      FUZZ_CHECK(txn_counters.txn_all == counters.txn_all);
      FUZZ_CHECK(txn_counters.txn_err == counters.txn_err);
    } else {
      const bool sendable = length >= 1 && length <= 255;
      if (sendable) link.answer(chunk);
      ok = txn_exchange(node_address);
      FUZZ_CHECK(txn_counters.txn_all == counters.txn_all + 1);
      FUZZ_CHECK(txn_counters.txn_err == counters.txn_err + (ok ? 0 : 1));
      if (!sendable) {
        FUZZ_CHECK(!ok);
        FUZZ_CHECK(link.sends().size() == sends);
        continue;
      }
      FUZZ_CHECK(link.sends().size() == sends + 1);
      const Bytes& frame = link.sends().back();
      const uint8_t step = static_cast<uint8_t>(frame.at(0) + 1);
      FUZZ_CHECK((step & (step - 1)) != 0);
      FUZZ_CHECK(frame == ref_command_frame(node_address, step, before, length));
      if (echo) rx = frame;
      rx.insert(rx.end(), chunk.begin(), chunk.end());
    }

    const ScanResult want = ref_scan(rx, seed, before, length);
    FUZZ_CHECK(ok == want.accepted);
    FUZZ_CHECK(link.bytes_taken() - taken == want.consumed);
    FUZZ_CHECK(payload_length == want.length);
    FUZZ_CHECK(std::memcmp(payload_buffer, want.buffer, sizeof want.buffer) == 0);
    FUZZ_CHECK(receive_ring.read_index < RING_SIZE && receive_ring.write_index < RING_SIZE);
    if (ok) {
      // The accepted reply, checked apart from the scan: a valid frame in the received
      // bytes that carries exactly what the buffer now holds.
      Bytes reply;
      FUZZ_CHECK(valid_reply_at(rx, want.start, seed, code, reply));
      FUZZ_CHECK(reply.size() == payload_length);
      FUZZ_CHECK(payload_buffer[0] == code);
      for (size_t i = 1; i < reply.size(); ++i) FUZZ_CHECK(payload_buffer[i] == reply[i]);
      FUZZ_CHECK(want.start + reply.size() + 4 <= want.consumed);
    }
    leftover.assign(rx.begin() + static_cast<long>(want.consumed), rx.end());
    if (!direct) leftover.clear();  // the next send drops what was not read
  }
  return 0;
}
