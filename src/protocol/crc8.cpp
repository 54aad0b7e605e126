#include "protocol/byte_table.h"
#include "protocol/txn.h"

namespace {

// CRC-8/MAXIM of the single byte i from a zero start (reflected polynomial 0x8C).
constexpr uint8_t crc_entry(uint32_t i) {
  uint32_t crc = i;
  for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x8C : crc >> 1;
  return static_cast<uint8_t>(crc);
}

}  // namespace

const uint8_t crc_table[256] = {BYTE_TABLE_256(crc_entry)};

uint8_t crc8(uint8_t seed, const uint8_t* bytes, uint32_t count) {
  uint8_t crc = seed;
  for (uint32_t i = 0; i < count; ++i) crc = crc_table[crc ^ bytes[i]];
  return crc;
}
