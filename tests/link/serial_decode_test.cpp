// The tty layer's parity marks turned back into bytes with their line-error flags, and the
// check of the settings a driver kept. A pty cannot make line errors, so these are fed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "link/serial.h"
#include "link/serial_posix.h"

namespace {

struct Got {
  uint8_t byte;
  uint32_t flags;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << std::hex << int(g.byte) << ", " << g.flags << std::dec << "}";
}

std::vector<Got> drain(LineDecoder& decoder) {
  std::vector<Got> out;
  uint8_t byte;
  while (decoder.next(&byte)) out.push_back({byte, decoder.take_flags()});
  return out;
}

struct StreamCase {
  const char* what;
  std::vector<uint8_t> raw;
  std::vector<Got> bytes;
};

const StreamCase kStreams[] = {
    {"plain bytes", {0x00, 0x41, 0xFE}, {{0x00, 0}, {0x41, 0}, {0xFE, 0}}},
    {"doubled 0xFF is data", {0xFF, 0xFF, 0x10}, {{0xFF, 0}, {0x10, 0}}},
    {"escaped byte", {0xFF, 0x00, 0x81, 0x42}, {{0x81, CE_RXPARITY}, {0x42, 0}}},
    {"escaped 0xFF", {0xFF, 0x00, 0xFF}, {{0xFF, CE_RXPARITY}}},
    {"escaped NUL", {0xFF, 0x00, 0x00}, {{0x00, CE_RXPARITY}}},
    {"0xFF before marking was on", {0xFF, 0x41}, {{0xFF, 0}, {0x41, 0}}},
    {"escapes back to back",
     {0xFF, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x02},
     {{0x01, CE_RXPARITY}, {0xFF, 0}, {0x02, CE_RXPARITY}}},
};

TEST(LineDecoder, UndoesTheEscapesFedAtOnceOrByteByByte) {
  for (const StreamCase& c : kStreams) {
    LineDecoder whole;
    whole.feed(c.raw.data(), c.raw.size());
    EXPECT_EQ(drain(whole), c.bytes) << c.what;

    // An escape split over reads waits for its rest.
    LineDecoder split;
    std::vector<Got> got;
    for (uint8_t b : c.raw) {
      split.feed(&b, 1);
      for (const Got& g : drain(split)) got.push_back(g);
    }
    EXPECT_EQ(got, c.bytes) << c.what << " (byte by byte)";
  }
}

TEST(LineDecoder, IncompleteEscapeWaitsForItsRest) {
  LineDecoder decoder;
  const uint8_t start[] = {0x41, 0xFF};
  decoder.feed(start, sizeof start);
  EXPECT_EQ(drain(decoder), (std::vector<Got>{{0x41, 0}}));
  const uint8_t zero = 0x00;
  decoder.feed(&zero, 1);
  uint8_t byte;
  EXPECT_FALSE(decoder.next(&byte));
  const uint8_t rest = 0x07;
  decoder.feed(&rest, 1);
  EXPECT_EQ(drain(decoder), (std::vector<Got>{{0x07, CE_RXPARITY}}));
}

// With the driver's counters, an escaped byte takes the kind of error that was counted; a
// clean byte never takes an escape's error, only overruns that have no mark in the stream.
TEST(LineDecoder, DriverCountsNameTheErrorOfEachEscapedByte) {
  struct Case {
    const char* what;
    std::vector<uint8_t> raw;
    LineCounts counts;
    std::vector<Got> bytes;
  };
  auto counts = [](uint32_t parity, uint32_t frame, uint32_t brk, uint32_t overrun,
                   uint32_t buf_overrun) {
    LineCounts c;
    c.parity = parity;
    c.frame = frame;
    c.brk = brk;
    c.overrun = overrun;
    c.buf_overrun = buf_overrun;
    return c;
  };
  const Case cases[] = {
      {"parity", {0xFF, 0x00, 0x55}, counts(1, 0, 0, 0, 0), {{0x55, CE_RXPARITY}}},
      {"framing", {0xFF, 0x00, 0x55}, counts(0, 1, 0, 0, 0), {{0x55, CE_FRAME}}},
      {"break", {0xFF, 0x00, 0x00}, counts(0, 0, 1, 0, 0), {{0x00, CE_BREAK}}},
      {"NUL with its ninth bit", {0xFF, 0x00, 0x00}, counts(1, 0, 0, 0, 0), {{0x00, CE_RXPARITY}}},
      {"escape the driver did not count",
       {0xFF, 0x00, 0x55},
       counts(0, 0, 0, 0, 0),
       {{0x55, CE_RXPARITY}}},
      {"framing error waits for its byte",
       {0x41, 0xFF, 0x00, 0x55},
       counts(0, 1, 0, 0, 0),
       {{0x41, 0}, {0x55, CE_FRAME}}},
      {"one error per escaped byte",
       {0xFF, 0x00, 0x01, 0xFF, 0x00, 0x02, 0x03},
       counts(1, 1, 0, 0, 0),
       {{0x01, CE_RXPARITY}, {0x02, CE_FRAME}, {0x03, 0}}},
      {"overrun goes with the next byte",
       {0x41, 0x42},
       counts(0, 0, 0, 1, 0),
       {{0x41, CE_OVERRUN}, {0x42, 0}}},
      {"buffer overrun", {0x41}, counts(0, 0, 0, 0, 2), {{0x41, CE_RXOVER}}},
  };
  for (const Case& c : cases) {
    LineDecoder decoder;
    decoder.use_counts(true);
    decoder.feed(c.raw.data(), c.raw.size());
    decoder.count_errors(c.counts);
    EXPECT_EQ(drain(decoder), c.bytes) << c.what;
  }
}

TEST(LineDecoder, ClearDropsQueuedBytesAndTheirErrors) {
  LineDecoder decoder;
  decoder.use_counts(true);
  const uint8_t raw[] = {0x41, 0xFF, 0x00, 0x55};
  decoder.feed(raw, sizeof raw);
  LineCounts frame;
  frame.frame = 1;
  frame.overrun = 1;
  decoder.count_errors(frame);
  decoder.clear();
  uint8_t byte;
  EXPECT_FALSE(decoder.next(&byte));
  const uint8_t after[] = {0xFF, 0x00, 0x66, 0x67};
  decoder.feed(after, sizeof after);
  EXPECT_EQ(drain(decoder), (std::vector<Got>{{0x66, CE_RXPARITY}, {0x67, 0}}));
}

TEST(LineDecoder, RoomShrinksAsBytesQueueAndReturnsAsTheyGo) {
  LineDecoder decoder;
  std::vector<uint8_t> raw(LineDecoder::CAPACITY, 0x20);
  EXPECT_EQ(decoder.room(), LineDecoder::CAPACITY);
  decoder.feed(raw.data(), 100);
  EXPECT_EQ(decoder.room(), LineDecoder::CAPACITY - 100);
  uint8_t byte;
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(decoder.next(&byte));
  EXPECT_EQ(decoder.room(), LineDecoder::CAPACITY - 40);
  // Refilling past the end of storage keeps the queued bytes in order.
  raw.assign(decoder.room(), 0x30);
  decoder.feed(raw.data(), raw.size());
  EXPECT_EQ(decoder.room(), 0u);
  std::string order;
  while (decoder.next(&byte)) order += static_cast<char>(byte);
  EXPECT_EQ(order, std::string(40, ' ') + std::string(LineDecoder::CAPACITY - 40, '0'));
}

// ---- settings read back from the driver ---------------------------------------------------

LineReadback space_as_applied() {
  LineReadback r;
  r.cs8 = true;
  r.parity_enabled = true;
  r.stick_parity = true;
  r.odd = false;
  r.two_stop_bits = false;
  r.hardware_flow = false;
  r.speed = 28800;
  r.pseudo_terminal = false;
  return r;
}

TEST(LineReadback, DriverThatDroppedWhatTheNinthBitNeedsIsRefused) {
  struct Case {
    const char* what;
    Parity wanted;
    void (*change)(LineReadback&);
    bool held;
  };
  const Case cases[] = {
      {"space as applied", Parity::space, [](LineReadback&) {}, true},
      {"mark as applied", Parity::mark, [](LineReadback& r) { r.odd = true; }, true},
      {"mark parity without CMSPAR", Parity::mark,
       [](LineReadback& r) {
         r.odd = true;
         r.stick_parity = false;
       },
       false},
      {"space parity without CMSPAR", Parity::space,
       [](LineReadback& r) { r.stick_parity = false; }, false},
      {"mark asked, space kept", Parity::mark, [](LineReadback&) {}, false},
      {"space asked, mark kept", Parity::space, [](LineReadback& r) { r.odd = true; }, false},
      {"parity off", Parity::space, [](LineReadback& r) { r.parity_enabled = false; }, false},
      {"pty without parity", Parity::space,
       [](LineReadback& r) {
         r.parity_enabled = false;
         r.pseudo_terminal = true;
       },
       true},
      {"7 data bits", Parity::space, [](LineReadback& r) { r.cs8 = false; }, false},
      {"two stop bits", Parity::space, [](LineReadback& r) { r.two_stop_bits = true; }, false},
      {"RTS/CTS", Parity::space, [](LineReadback& r) { r.hardware_flow = true; }, false},
      {"rate fell back to 9600", Parity::space, [](LineReadback& r) { r.speed = 9600; }, false},
      {"rate 38400", Parity::space, [](LineReadback& r) { r.speed = 38400; }, false},
      {"rate 0", Parity::space, [](LineReadback& r) { r.speed = 0; }, false},
      {"divisor rounding up", Parity::space, [](LineReadback& r) { r.speed = 28811; }, true},
      {"divisor rounding down 1 %", Parity::space, [](LineReadback& r) { r.speed = 28512; }, true},
      {"just over 1 % off", Parity::space, [](LineReadback& r) { r.speed = 29089; }, false},
      {"huge rate", Parity::space, [](LineReadback& r) { r.speed = 0xFFFFFFFF; }, false},
  };
  for (const Case& c : cases) {
    LineReadback r = space_as_applied();
    c.change(r);
    EXPECT_EQ(line_settings_held(c.wanted, r), c.held) << c.what;
  }
}

}  // namespace
