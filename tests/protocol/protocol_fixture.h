// Shared by the protocol suites: a fresh scripted link and key pipe per test, and
// reference codecs written apart from the product code, so a bug shared by both cannot
// pass unnoticed.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/options.h"
#include "link/console.h"
#include "link/link.h"
#include "protocol/txn.h"
#include "support/key_pipe.h"
#include "support/scripted_link.h"

// CRC-8/MAXIM bit by bit.
inline uint8_t ref_crc8(uint8_t seed, const Bytes& bytes) {
  uint8_t crc = seed;
  for (uint8_t b : bytes) {
    for (int bit = 0; bit < 8; ++bit) {
      bool mix = ((crc ^ b) & 1) != 0;
      crc >>= 1;
      if (mix) crc ^= 0x8C;
      b >>= 1;
    }
  }
  return crc;
}

inline uint8_t ref_reverse(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
  return r;
}

// Masks plain bytes 1.. of a frame with the given step; byte 0 is step - 1.
inline Bytes mask_frame(uint8_t step, const Bytes& plain_tail) {
  Bytes wire{static_cast<uint8_t>(step - 1)};
  uint8_t mask = 0x63;
  for (uint8_t b : plain_tail) {
    mask = static_cast<uint8_t>(mask + step);
    wire.push_back(b ^ mask);
  }
  return wire;
}

inline Bytes unmask_frame(const Bytes& wire) {
  Bytes plain;
  uint8_t step = static_cast<uint8_t>(wire.at(0) + 1);
  uint8_t mask = 0x63;
  for (size_t i = 1; i < wire.size(); ++i) {
    mask = static_cast<uint8_t>(mask + step);
    plain.push_back(wire[i] ^ mask);
  }
  return plain;
}

// A node's reply with step `step` carrying `payload` (echo included).
inline Bytes encode_reply(uint8_t step, uint8_t seed, const Bytes& payload) {
  Bytes plain{0x02, static_cast<uint8_t>(payload.size())};
  plain.insert(plain.end(), payload.begin(), payload.end());
  Bytes covered(plain.begin() + 1, plain.end());
  plain.push_back(ref_crc8(seed, covered));
  return mask_frame(step, plain);
}

// A command frame taken apart by a node: address part, payload and whether the CRC holds.
struct Command {
  Bytes address;
  Bytes payload;
  bool well_formed = false;
};

// The address part's size (0, 2 or 5) is given: a one-byte address may have bit 7 set
// like the first byte of the long form.
inline Command decode_command(const Bytes& wire, uint8_t seed, size_t address_bytes) {
  Command c;
  Bytes plain = unmask_frame(wire);
  size_t pos = address_bytes;
  if (pos + 2 > plain.size() || plain[pos] != 0x02) return c;
  c.address.assign(plain.begin(), plain.begin() + static_cast<long>(pos));
  size_t length = plain[pos + 1];
  if (pos + 2 + length + 1 != plain.size()) return c;
  c.payload.assign(plain.begin() + static_cast<long>(pos + 2),
                   plain.begin() + static_cast<long>(pos + 2 + length));
  Bytes covered(plain.begin() + static_cast<long>(pos + 1), plain.end() - 1);
  c.well_formed = ref_crc8(seed, covered) == plain.back();
  return c;
}

inline std::string hex(const Bytes& bytes) {
  std::string s;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  return s;
}

class ProtocolTest : public ::testing::Test {
 protected:
  // Also used to start a case afresh inside a table-driven test.
  void SetUp() override {
    // The old link and pipe go first: their destructors uninstall whatever is installed.
    keys.reset();
    link.reset();
    link_reset();
    txn_reset();
    options_reset();
    console_reset();
    link = std::make_unique<ScriptedLink>();
    keys = std::make_unique<KeyPipe>();
    // A download that never gives up would hang the suite: past this many sends the test
    // fails and a key ends the retries. Tests that set their own hook press keys themselves.
    link->on_send = [this](size_t n) {
      if (n == kRunawaySends) {
        ADD_FAILURE() << "runaway retries";
        keys->press();
      }
    };
  }
  void TearDown() override {
    keys.reset();
    link.reset();
    link_reset();
  }

  Bytes payload(uint32_t from, uint32_t to) const {
    return Bytes(payload_buffer + from, payload_buffer + to);
  }

  static constexpr size_t kRunawaySends = 10000;
  std::unique_ptr<ScriptedLink> link;
  std::unique_ptr<KeyPipe> keys;
};
