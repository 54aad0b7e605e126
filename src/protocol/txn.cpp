#include "protocol/txn.h"

#include <cstdlib>
#include <cstring>

#include "link/link.h"
#include "protocol/owed.h"

uint8_t payload_buffer[PAYLOAD_SIZE];
uint32_t payload_length;
TransactionCounters txn_counters;

namespace {

constexpr uint32_t MAX_PAYLOAD_LENGTH = 255;
constexpr uint32_t LONG_ADDRESS_START = 0x1000000;
constexpr uint8_t NO_FRAME = 0xFF;  // first byte of a frame whose step would be 0

// A command frame's step has at least two bits set: 0 and powers of two are drawn again.
uint8_t draw_step() {
  uint32_t v;
  do {
    v = static_cast<uint32_t>(std::rand()) & 0xFF;
  } while ((v & (v - 1)) == 0);
  return static_cast<uint8_t>(v);
}

// Where a candidate's decoded reply goes.
struct ReplyTarget {
  uint8_t code;  // the command the reply must echo
  uint8_t* out;
  uint32_t* length;
};

// Reads one candidate reply from the ring's read index on.
Candidate read_candidate(uint8_t seed, const ReplyTarget& target) {
  uint8_t b;
  if (!link_read_byte(&b)) return Candidate::silent;
  if (b == NO_FRAME) return Candidate::rejected;
  uint8_t step = static_cast<uint8_t>(b + 1);
  uint8_t mask = static_cast<uint8_t>(MASK_INIT + step);
  if (!link_read_byte(&b)) return Candidate::silent;
  if ((b ^ mask) != DATA_MARK) return Candidate::rejected;

  mask = static_cast<uint8_t>(mask + step);
  if (!link_read_byte(&b)) return Candidate::silent;
  uint8_t length = b ^ mask;
  *target.length = length;
  uint8_t crc = crc_table[seed ^ length];
  for (uint32_t i = 0; i < length; ++i) {
    mask = static_cast<uint8_t>(mask + step);
    if (!link_read_byte(&b)) return Candidate::silent;
    uint8_t v = b ^ mask;
    if (i == 0) {
      // The echo is compared, never stored: byte 0 keeps the command code.
      if (v != target.code) return Candidate::rejected;
    } else {
      target.out[i] = v;
    }
    crc = crc_table[crc ^ v];
  }
  mask = static_cast<uint8_t>(mask + step);
  if (!link_read_byte(&b)) return Candidate::silent;
  return (b ^ mask) == crc ? Candidate::accepted : Candidate::rejected;
}

}  // namespace

uint32_t build_command_frame(uint8_t* frame, uint32_t node_address, uint8_t step) {
  uint32_t n = 0;
  uint8_t mask = MASK_INIT;
  frame[n++] = static_cast<uint8_t>(step - 1);
  auto put = [&](uint32_t plain) {
    mask = static_cast<uint8_t>(mask + step);
    frame[n++] = static_cast<uint8_t>(plain) ^ mask;
  };

  if (node_address != NODE_ADDRESS_NONE) {
    put(ADDRESS_MARK);
    if (node_address < LONG_ADDRESS_START) {
      put(node_address);
    } else {
      put((node_address >> 24) | LONG_ADDRESS_FLAG);
      put(node_address >> 16);
      put(node_address >> 8);
      put(node_address);
    }
  }

  // The frame carries one length byte; the payload sent is exactly what it announces.
  uint8_t length = static_cast<uint8_t>(payload_length);
  put(DATA_MARK);
  put(length);
  uint8_t crc = crc_table[static_cast<uint8_t>(node_address) ^ length];
  for (uint32_t i = 0; i < length; ++i) {
    put(payload_buffer[i]);
    crc = crc_table[crc ^ payload_buffer[i]];
  }
  put(crc);
  return n;
}

ScanEnd scan_reply_for(uint8_t seed, uint8_t code, uint8_t* out, uint32_t* length) {
  const ReplyTarget target{code, out, length};
  return slide_scan([&] { return read_candidate(seed, target); });
}

bool scan_reply(uint8_t seed) {
  return scan_reply_for(seed, payload_buffer[0], payload_buffer, &payload_length) ==
         ScanEnd::accepted;
}

bool txn_exchange(uint32_t node_address) {
  ++txn_counters.txn_all;
  // A length the single length byte cannot carry would go out as a corrupt frame.
  bool ok = payload_length >= 1 && payload_length <= MAX_PAYLOAD_LENGTH;
  if (ok) {
    uint8_t step = draw_step();
    // The frame is built in the ring: it is handed to the link in full before the scan
    // resets the ring and stores received bytes over it.
    uint32_t length = build_command_frame(receive_ring.data, node_address, step);
    ok = link_send(receive_ring.data, length);
    if (ok) {
      owed_sent();
      ok = scan_reply(static_cast<uint8_t>(node_address));
      if (ok) owed_answered();
    }
  }
  if (!ok) ++txn_counters.txn_err;
  return ok;
}

void txn_reset() {
  std::memset(payload_buffer, 0, sizeof payload_buffer);
  payload_length = 0;
  txn_counters = TransactionCounters{};
  owed_reset();
}
