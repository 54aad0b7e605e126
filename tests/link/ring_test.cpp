// The receive ring: replay after a back-up, wrap-around, and reads that fail.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "link/link.h"

namespace {

// Hands out scripted bytes and counts how often the ring reached for the link.
class CountingTransport : public Transport {
 public:
  std::deque<uint8_t> pending;
  int receives = 0;
  std::vector<uint8_t> sent;

  bool send(const uint8_t* bytes, uint32_t count) override {
    sent.assign(bytes, bytes + count);
    return true;
  }
  bool receive_byte(uint8_t* dst) override {
    ++receives;
    if (pending.empty()) return false;
    *dst = pending.front();
    pending.pop_front();
    return true;
  }
};

class Ring : public ::testing::Test {
 protected:
  void SetUp() override {
    link_reset();
    link_set_transport(&link);
  }
  void TearDown() override { link_reset(); }

  uint8_t read() {
    uint8_t byte = 0;
    EXPECT_TRUE(link_read_byte(&byte));
    return byte;
  }

  CountingTransport link;
};

TEST_F(Ring, ReplaysStoredBytesWithoutTheLinkThenReadsOn) {
  link.pending = {0x10, 0x11, 0x12, 0x13, 0x14};
  EXPECT_EQ(read(), 0x10);
  EXPECT_EQ(read(), 0x11);
  EXPECT_EQ(read(), 0x12);
  EXPECT_EQ(link.receives, 3);

  receive_ring.read_index = 1;  // a scan restarts one byte further on
  EXPECT_EQ(read(), 0x11);
  EXPECT_EQ(read(), 0x12);
  EXPECT_EQ(link.receives, 3);  // replay costs no transport call

  EXPECT_EQ(read(), 0x13);  // caught up: the link again
  EXPECT_EQ(link.receives, 4);
  EXPECT_EQ(receive_ring.write_index, 4u);
  EXPECT_EQ(receive_ring.read_index, 4u);
}

TEST_F(Ring, BothIndicesWrapFrom511To0) {
  receive_ring.write_index = 510;
  receive_ring.read_index = 510;
  link.pending = {0xA0, 0xA1, 0xA2};
  EXPECT_EQ(read(), 0xA0);
  EXPECT_EQ(read(), 0xA1);
  EXPECT_EQ(receive_ring.data[511], 0xA1);
  EXPECT_EQ(receive_ring.write_index, 0u);
  EXPECT_EQ(receive_ring.read_index, 0u);
  EXPECT_EQ(read(), 0xA2);
  EXPECT_EQ(receive_ring.data[0], 0xA2);

  // A back-up across the wrap replays in arrival order.
  receive_ring.read_index = 510;
  EXPECT_EQ(read(), 0xA0);
  EXPECT_EQ(read(), 0xA1);
  EXPECT_EQ(read(), 0xA2);
  EXPECT_EQ(link.receives, 3);
}

TEST_F(Ring, FailedReceiveLeavesBothIndices) {
  receive_ring.write_index = 7;
  receive_ring.read_index = 7;
  uint8_t byte = 0x55;
  EXPECT_FALSE(link_read_byte(&byte));
  EXPECT_EQ(byte, 0x55);
  EXPECT_EQ(receive_ring.write_index, 7u);
  EXPECT_EQ(receive_ring.read_index, 7u);
  EXPECT_EQ(link.receives, 1);

  // The next byte that does come lands where the failed one would have.
  link.pending = {0x42};
  EXPECT_EQ(read(), 0x42);
  EXPECT_EQ(receive_ring.data[7], 0x42);
  EXPECT_EQ(receive_ring.write_index, 8u);
}

TEST_F(Ring, NoTransportNeitherReadsNorSends) {
  link_set_transport(nullptr);
  uint8_t byte = 0;
  const uint8_t frame[] = {1, 2, 3};
  EXPECT_FALSE(link_read_byte(&byte));
  EXPECT_FALSE(link_send(frame, 3));
  EXPECT_EQ(receive_ring.write_index, 0u);
}

TEST_F(Ring, SendGoesToTheTransportWhole) {
  const uint8_t frame[] = {0x7E, 0x01, 0x02, 0x03};
  EXPECT_TRUE(link_send(frame, 4));
  EXPECT_EQ(link.sent, std::vector<uint8_t>(frame, frame + 4));
}

}  // namespace
