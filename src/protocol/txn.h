// The command transaction: masked, CRC-8 protected frames and the sliding reply scan.
#pragma once
#include <cstdint>

#include "protocol/scan_bound.h"

constexpr uint8_t MASK_INIT = 0x63;
constexpr uint8_t DATA_MARK = 0x02;
constexpr uint8_t ADDRESS_MARK = 0x1B;
constexpr uint8_t LONG_ADDRESS_FLAG = 0x80;
constexpr uint32_t NODE_ADDRESS_NONE = 0xFFFFFF00;
constexpr uint32_t PAYLOAD_SIZE = 256;

extern uint8_t payload_buffer[PAYLOAD_SIZE];
extern uint32_t payload_length;

struct TransactionCounters {
  uint32_t txn_all;
  uint32_t txn_err;
};
extern TransactionCounters txn_counters;

extern const uint8_t crc_table[256];
uint8_t crc8(uint8_t seed, const uint8_t* bytes, uint32_t count);

// Builds the command frame for payload_buffer/payload_length into `frame` (room for 264
// bytes) with the given step; returns its length.
uint32_t build_command_frame(uint8_t* frame, uint32_t node_address, uint8_t step);

// Scans the ring for a reply to the command in payload_buffer[0]; false when the link
// falls silent first or keeps talking past the scan's bound.
bool scan_reply(uint8_t seed);
// The same scan for a reply to command `code`, decoding the reply's data into out[1..] and
// its length into *length (out[0] is never written).
ScanEnd scan_reply_for(uint8_t seed, uint8_t code, uint8_t* out, uint32_t* length);

bool txn_exchange(uint32_t node_address);

// Tests: zero the payload, its length and the counters; nothing owed.
void txn_reset();
