#include <cstdlib>
#include <cstring>
#include <set>

#include "protocol_fixture.h"

namespace {

const Bytes kIdentifyReply = {0x01, 0x78, 0x56, 0x34, 0x12, 0x03, 0x00, 0x4E, 0x1B};
const Bytes kWorkedReplyWire = {0x09, 0x6F, 0x7E, 0x80, 0xF3, 0xC3, 0xAB,
                                0xBB, 0xB0, 0xBD, 0x89, 0xCA, 0xCF};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes build(uint32_t node_address, uint8_t step) {
  uint8_t frame[264];
  uint32_t length = build_command_frame(frame, node_address, step);
  return Bytes(frame, frame + length);
}

using TxnTest = ProtocolTest;

TEST(Crc8, TableIsCrc8MaximOfEachByte) {
  for (uint32_t i = 0; i < 256; ++i)
    EXPECT_EQ(crc_table[i], ref_crc8(0, {static_cast<uint8_t>(i)})) << "entry " << i;
  EXPECT_EQ(crc_table[0x01], 0x5E);
  EXPECT_EQ(crc_table[0x80], 0x8C);
  EXPECT_EQ(crc_table[0xFF], 0x35);
}

TEST(Crc8, RunsFromTheGivenSeed) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc8(0x00, check, sizeof check), 0xA1);  // the catalogue check value
  const uint8_t length_and_identify[] = {0x01, 0x01};
  EXPECT_EQ(crc8(0x12, length_and_identify, 2), 0xE7);
  EXPECT_EQ(crc8(0x00, length_and_identify, 2), 0x9A);
  EXPECT_EQ(crc8(0x78, length_and_identify, 2), 0x5A);
  EXPECT_EQ(crc8(0x5C, nullptr, 0), 0x5C);
}

TEST_F(TxnTest, WorkedCommandFramesOnTheWire) {
  struct Case {
    uint32_t node_address;
    Bytes wire;
  };
  const Case cases[] = {
      {0x12, {0x04, 0x73, 0x7F, 0x70, 0x76, 0x7D, 0x66}},
      {0xFFFFFF00, {0x04, 0x6A, 0x6C, 0x73, 0xED}},
      {0x12345678, {0x04, 0x73, 0xFF, 0x46, 0x21, 0x04, 0x83, 0x87, 0x8A, 0xCA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "node 0x" << c.node_address);
    payload_buffer[0] = 0x01;
    payload_length = 1;
    EXPECT_EQ(hex(build(c.node_address, 5)), hex(c.wire));
  }
}

TEST_F(TxnTest, NodeAddressForms) {
  struct Case {
    uint32_t node_address;
    Bytes address_part;
    uint8_t seed;
  };
  const Case cases[] = {
      {0x00000000, {0x1B, 0x00}, 0x00},
      {0x00FFFFFF, {0x1B, 0xFF}, 0xFF},
      {0x00123456, {0x1B, 0x56}, 0x56},  // bits 8-23 are not sent
      {0x01000000, {0x1B, 0x81, 0x00, 0x00, 0x00}, 0x00},
      {0x81000000, {0x1B, 0x81, 0x00, 0x00, 0x00}, 0x00},
      {0xFFFFFFFF, {0x1B, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFF},
      {0xFFFFFF00, {}, 0x00},
      {0xFFFFFF01, {0x1B, 0xFF, 0xFF, 0xFF, 0x01}, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "node 0x" << c.node_address);
    payload_buffer[0] = 0x00;
    payload_buffer[1] = 0xA5;
    payload_length = 2;
    Command command = decode_command(build(c.node_address, 0x33), c.seed, c.address_part.size());
    EXPECT_TRUE(command.well_formed);
    EXPECT_EQ(hex(command.address), hex(c.address_part));
    EXPECT_EQ(hex(command.payload), hex({0x00, 0xA5}));
  }
}

TEST_F(TxnTest, LongestFrameCarriesAllPayloadBytes) {
  for (uint32_t i = 0; i < 255; ++i) payload_buffer[i] = static_cast<uint8_t>(i * 7);
  payload_length = 255;
  Bytes frame = build(0x12345678, 0x81);
  EXPECT_EQ(frame.size(), 264u);
  Command command = decode_command(frame, 0x78, 5);
  EXPECT_TRUE(command.well_formed);
  EXPECT_EQ(hex(command.payload), hex(payload(0, 255)));
}

// The step comes from rand() (low 8 bits), drawn again while it has fewer than two bits
// set, and the frame sent is the one built with it, in the ring from position 0.
TEST_F(TxnTest, StepRuleOverManyFrames) {
  const std::set<uint8_t> forbidden = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
  constexpr int kFrames = 1000;
  for (unsigned seed : {1u, 2u, 12345u}) {
    SCOPED_TRACE(testing::Message() << "srand " << seed);
    SetUp();
    std::srand(seed);
    std::vector<uint8_t> steps;
    int redraws = 0;
    for (int k = 0; k < kFrames; ++k) {
      uint32_t v = static_cast<uint32_t>(std::rand()) & 0xFF;
      while ((v & (v - 1)) == 0) {
        ++redraws;
        v = static_cast<uint32_t>(std::rand()) & 0xFF;
      }
      steps.push_back(static_cast<uint8_t>(v));
    }
    ASSERT_GT(redraws, 0) << "the seed never exercised a redraw";

    std::srand(seed);
    payload_buffer[0] = 0x01;
    for (int k = 0; k < kFrames; ++k) {
      payload_length = 1;
      EXPECT_FALSE(txn_exchange(0x12));
    }
    ASSERT_EQ(link->sends().size(), static_cast<size_t>(kFrames));
    for (int k = 0; k < kFrames; ++k) {
      const Bytes& sent = link->sends()[k];
      ASSERT_EQ(forbidden.count(sent[0]), 0u) << "frame " << k;
      payload_length = 1;
      ASSERT_EQ(hex(sent), hex(build(0x12, steps[k]))) << "frame " << k;
    }
    // A silent link leaves the last frame where it was built.
    const Bytes& last = link->sends().back();
    EXPECT_EQ(0, std::memcmp(receive_ring.data, last.data(), last.size()));
  }
}

TEST_F(TxnTest, WorkedReplyIsDecoded) {
  EXPECT_EQ(hex(encode_reply(0x0A, 0x12, kIdentifyReply)), hex(kWorkedReplyWire));
  payload_buffer[0] = 0x01;
  payload_length = 1;
  link->answer(kWorkedReplyWire);
  EXPECT_TRUE(txn_exchange(0x12));
  EXPECT_EQ(payload_length, 9u);
  EXPECT_EQ(hex(payload(0, 9)), hex(kIdentifyReply));
  EXPECT_EQ(link->bytes_taken(), kWorkedReplyWire.size());
  EXPECT_EQ(txn_counters.txn_all, 1u);
  EXPECT_EQ(txn_counters.txn_err, 0u);
}

// The reply scan over streams a node or a noisy line can produce; command code 01, seed
// 0x12 (the node the worked reply comes from).
TEST_F(TxnTest, ReplyScanOverFaultyStreams) {
  const Bytes good = kWorkedReplyWire;
  Bytes zeros_19(19, 0x00);
  zeros_19.insert(zeros_19.begin(), 0x01);
  // A candidate with a valid header and echo whose length (20) spans the good reply.
  Bytes spanning = encode_reply(0x21, 0x12, zeros_19);
  std::copy(good.begin(), good.end(), spanning.begin() + 4);
  // A candidate of length 40: it takes in the good reply and needs more bytes after it.
  Bytes long_false_start = encode_reply(0x21, 0x12, concat({{0x01}, Bytes(39, 0x00)}));
  long_false_start.resize(4);
  const Bytes filler_27(27, 0x55);

  struct Case {
    const char* name;
    Bytes stream;
    bool found;
    uint32_t length;  // payload_length afterwards
    Bytes data;       // payload bytes from 1 on, when found
    size_t taken;     // bytes taken from the link
  };
  const Bytes good_data(kIdentifyReply.begin() + 1, kIdentifyReply.end());
  const Case cases[] = {
      {"reply alone", good, true, 9, good_data, 13},
      {"0xFF run first", concat({Bytes(6, 0xFF), good}), true, 9, good_data, 19},
      {"bytes that are no frame start", concat({{0x00, 0x00, 0x5A}, good}), true, 9, good_data, 16},
      {"wrong echo first", concat({encode_reply(0x0A, 0x12, {0x02, 0x11}), good}), true, 9,
       good_data, 6 + 13},
      {"another node's reply first", concat({encode_reply(0x0A, 0x34, kIdentifyReply), good}), true,
       9, good_data, 13 + 13},
      {"another node's reply alone", encode_reply(0x0A, 0x34, kIdentifyReply), false, 0, {}, 13},
      {"step 0 is never a reply", encode_reply(0x00, 0x12, kIdentifyReply), false, 0, {}, 13},
      {"power-of-two step", encode_reply(0x10, 0x12, kIdentifyReply), true, 9, good_data, 13},
      {"reply inside a rejected candidate", spanning, true, 9, good_data, 24},
      {"false start running past the end", concat({long_false_start, good}), false, 40, {}, 17},
      {"false start completed by more bytes", concat({long_false_start, good, filler_27}), true, 9,
       good_data, 44},
      {"zero-length reply", encode_reply(0x0A, 0x12, {}), true, 0, {}, 4},
      {"silence", {}, false, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (uint32_t i = 0; i < PAYLOAD_SIZE; ++i) payload_buffer[i] = 0xEE;
    payload_buffer[0] = 0x01;
    payload_length = 1;
    link->answer(c.stream);
    EXPECT_EQ(txn_exchange(0x12), c.found);
    EXPECT_EQ(link->bytes_taken(), c.taken);
    EXPECT_EQ(txn_counters.txn_all, 1u);
    EXPECT_EQ(txn_counters.txn_err, c.found ? 0u : 1u);
    EXPECT_EQ(payload_buffer[0], 0x01);
    if (c.found) {
      EXPECT_EQ(payload_length, c.length);
      EXPECT_EQ(link->silences(), 0u);
      if (c.length > 0) {
        EXPECT_EQ(hex(payload(1, c.length)), hex(c.data));
      }
    } else {
      EXPECT_EQ(link->silences(), 1u);
      if (c.length != 0) {
        EXPECT_EQ(payload_length, c.length);
      }
    }
  }
}

TEST_F(TxnTest, ZeroLengthReplyLeavesThePayloadAsItWas) {
  for (uint32_t i = 0; i < PAYLOAD_SIZE; ++i) payload_buffer[i] = static_cast<uint8_t>(i ^ 0x5A);
  Bytes before = payload(0, PAYLOAD_SIZE);
  // No echo test: the command code plays no part in a reply without payload.
  payload_buffer[0] = 0x37;
  before[0] = 0x37;
  payload_length = 1;
  link->answer(encode_reply(0x44, 0x12, {}));
  EXPECT_TRUE(txn_exchange(0x12));
  EXPECT_EQ(payload_length, 0u);
  EXPECT_EQ(hex(payload(0, PAYLOAD_SIZE)), hex(before));
}

TEST_F(TxnTest, OwnFrameHeardBackWithAddressPartIsSkipped) {
  link->echo_sends(true);
  payload_buffer[0] = 0x01;
  payload_length = 1;
  link->answer(kWorkedReplyWire);
  EXPECT_TRUE(txn_exchange(0x12));
  EXPECT_EQ(payload_length, 9u);
  EXPECT_EQ(hex(payload(0, 9)), hex(kIdentifyReply));
}

TEST_F(TxnTest, OwnFrameHeardBackWithoutAddressPartIsTakenAsTheReply) {
  link->echo_sends(true);
  payload_buffer[0] = 0x00;
  payload_buffer[1] = 0x42;
  payload_length = 2;
  link->answer(encode_reply(0x0A, 0x00, {0x00, 0x99}));
  EXPECT_TRUE(txn_exchange(NODE_ADDRESS_NONE));
  EXPECT_EQ(payload_length, 2u);
  EXPECT_EQ(payload_buffer[1], 0x42);
  EXPECT_EQ(link->bytes_taken(), link->sends()[0].size());
}

TEST_F(TxnTest, FailedSendEndsTheTransactionWithoutReading) {
  payload_buffer[0] = 0x01;
  payload_length = 1;
  link->fail_send();
  EXPECT_FALSE(txn_exchange(0x12));
  EXPECT_EQ(link->sends().size(), 1u);
  EXPECT_EQ(link->bytes_taken() + link->silences(), 0u);
  EXPECT_EQ(txn_counters.txn_all, 1u);
  EXPECT_EQ(txn_counters.txn_err, 1u);
}

TEST_F(TxnTest, SilenceFailsAndCountsOnce) {
  payload_buffer[0] = 0x01;
  payload_length = 1;
  txn_counters = {7, 3};
  EXPECT_FALSE(txn_exchange(0x12));
  EXPECT_EQ(link->sends().size(), 1u);
  EXPECT_EQ(link->silences(), 1u);
  EXPECT_EQ(txn_counters.txn_all, 8u);
  EXPECT_EQ(txn_counters.txn_err, 4u);
}

// A payload length the length byte cannot carry would put a corrupt frame on the bus.
TEST_F(TxnTest, PayloadLengthOutsideTheFrameIsRefusedUnsent) {
  for (uint32_t length : {0u, 256u, 0x101u}) {
    SCOPED_TRACE(length);
    SetUp();
    payload_length = length;
    EXPECT_FALSE(txn_exchange(0x12));
    EXPECT_TRUE(link->sends().empty());
    EXPECT_EQ(txn_counters.txn_all, 1u);
    EXPECT_EQ(txn_counters.txn_err, 1u);
  }
}

TEST_F(TxnTest, BytesLeftInTheRingAreNeverScanned) {
  // A valid reply left in the ring beyond where the next frame is built.
  std::copy(kWorkedReplyWire.begin(), kWorkedReplyWire.end(), receive_ring.data + 300);
  receive_ring.read_index = 300;
  receive_ring.write_index = 300 + static_cast<uint32_t>(kWorkedReplyWire.size());
  payload_buffer[0] = 0x01;
  payload_length = 1;
  EXPECT_FALSE(txn_exchange(0x12));
  EXPECT_EQ(link->silences(), 1u);
}

TEST_F(TxnTest, ScanStartsFromAnEmptyRing) {
  receive_ring.read_index = 17;
  receive_ring.write_index = 40;
  payload_buffer[0] = 0x01;
  link->deliver(kWorkedReplyWire);
  EXPECT_TRUE(scan_reply(0x12));
  EXPECT_EQ(payload_length, 9u);
  EXPECT_EQ(receive_ring.write_index, kWorkedReplyWire.size());
}

// Garbage long enough to wrap the ring: the scan keeps sliding and still finds the reply.
TEST_F(TxnTest, ScanSlidesAcrossTheRingWrap) {
  Bytes noise;
  for (int i = 0; i < 700; ++i) noise.push_back(static_cast<uint8_t>(i % 2 ? 0x00 : 0x5A));
  payload_buffer[0] = 0x01;
  link->deliver(concat({noise, kWorkedReplyWire}));
  EXPECT_TRUE(scan_reply(0x12));
  EXPECT_EQ(hex(payload(0, 9)), hex(kIdentifyReply));
  EXPECT_EQ(link->bytes_taken(), noise.size() + kWorkedReplyWire.size());
}

}  // namespace
