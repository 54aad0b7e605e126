/*
 * Tests the device commands dev_check, dev_identify and dev_open against a scripted link. Each
 * test queues replies on the link, runs a command, then checks the identity line it printed, the
 * frames it sent and the transaction counters. The fixture's SetUp resets the shared link, keys,
 * counters and options, then sets node, password and family. Looping tests call SetUp once per
 * case so that no script, counter or buffer carries over from the case before. A pressed key, a
 * silent link or a babbling link each end a command, and each test checks how many frames went out
 * first.
 */
#include "protocol/device.h"

#include "protocol_fixture.h"

namespace {

// Node address given to the options and used to encode replies and decode sent commands; at this
// size the command carries a two-byte address.
constexpr uint32_t kNode = 0x12;
const Bytes kIdentifyReply = {0x01, 0x78, 0x56, 0x34, 0x12, 0x03, 0x00, 0x4E, 0x1B};
const uint8_t kPassword[7] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

Bytes reply(const Bytes& payload) {
  // Every scripted reply comes from kNode with the same leading code, so only the payload varies
  // between tests.
  return encode_reply(0x0A, kNode, payload);
}

// The start of a reply whose length (30) runs past what arrives: the failed scan leaves
// its length and first data bytes in the payload.
Bytes truncated_reply(uint8_t echo) {
  // The payload claims 30 bytes, but the wire copy is cut to 12, so the reply's length runs past
  // what arrives.
  Bytes payload(30, 0xAA);
  payload[0] = echo;
  Bytes wire = reply(payload);
  wire.resize(12);
  return wire;
}

class DeviceTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    options.node_address = kNode;
    // dev_open sends these seven bytes after a 0x00 byte, as the open payload in the attempt test
    // shows.
    std::copy(kPassword, kPassword + 7, options.password);
    // Matches the id 0x12345678: its top twelve bits, 0x12345678 & 0xFFF00000, give 0x12300000.
    options.family = 0x12300000;
  }

  // Runs dev_check and returns what it printed.
  std::string check(bool* result) {
    // Capture must start before dev_check, because the identity line is printed inside it.
    testing::internal::CaptureStdout();
    *result = dev_check();
    return testing::internal::GetCapturedStdout();
  }

  Bytes sent_payload(size_t send) {
    // Fails the test through EXPECT_TRUE when the frame does not decode, but still returns
    // whatever payload was decoded.
    Command command = decode_command(link->sends().at(send), kNode, 2);
    EXPECT_TRUE(command.well_formed);
    return command.payload;
  }
};

TEST_F(DeviceTest, IdentityLines) {
  struct Case {
    const char* name;
    Bytes reply_payload;
    const char* line;
  };
  const Case cases[] = {
      {"full reply", kIdentifyReply, "ID:12345678, REV:03 14.10.2013 "},
      {"length 8: byte 8 missing",
       {0x01, 0x78, 0x56, 0x34, 0x12, 0x03, 0x00, 0x4E},
       "ID:12345678, REV:03 00.00.0000 "},
      {"length 6", {0x01, 0x78, 0x56, 0x34, 0x12, 0x03}, "ID:12345678, REV:03 00.00.0000 "},
      {"length 5", {0x01, 0x78, 0x56, 0x34, 0x12}, "ID:12345678, REV:00 00.00.0000 "},
      {"length 4: no whole id", {0x01, 0x78, 0x56, 0x34}, "ID:00000000, REV:00 00.00.0000 "},
      {"echo only", {0x01}, "ID:00000000, REV:00 00.00.0000 "},
      {"month 15",
       {0x01, 0x78, 0x56, 0x34, 0x12, 0x03, 0x00, 0xE1, 0x1B},
       "ID:12345678, REV:03 01.15.2013 "},
      {"month 0",
       {0x01, 0x78, 0x56, 0x34, 0x12, 0x03, 0x00, 0x01, 0x1A},
       "ID:12345678, REV:03 01.00.2013 "},
      {"all date bits set",
       {0x01, 0xEF, 0xCD, 0xAB, 0x89, 0xFF, 0x00, 0xFF, 0xFF},
       "ID:89ABCDEF, REV:FF 31.15.2127 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the link script and the counters, so each case sees only its own reply and a single
    // send.
    SetUp();
    // Bytes an earlier, longer reply left behind must not show up as fields.
    for (uint32_t i = 0; i < PAYLOAD_SIZE; ++i) payload_buffer[i] = 0xEE;
    link->answer(reply(c.reply_payload));
    bool result = true;
    EXPECT_EQ(check(&result), c.line);
    // A short reply is still an answer: missing fields print as zeros and the command is not
    // retried.
    EXPECT_EQ(link->sends().size(), 1u);
  }
}

TEST_F(DeviceTest, IdentifyDecodesTheFields) {
  link->answer(reply(kIdentifyReply));
  DeviceIdentity identity{};
  ASSERT_TRUE(dev_identify(&identity));
  EXPECT_EQ(identity.id, 0x12345678u);
  EXPECT_EQ(identity.revision, 0x03u);
  EXPECT_EQ(identity.day, 14u);
  EXPECT_EQ(identity.month, 10u);
  EXPECT_EQ(identity.year, 2013u);
  EXPECT_EQ(hex(sent_payload(0)), hex({0x01}));
}

TEST_F(DeviceTest, FamilyIsTheTopTwelveBitsOfTheId) {
  struct Case {
    uint32_t family;
    bool matches;
  };
  const Case cases[] = {
      {0x12300000, true},  {0x12400000, false}, {0x12300001, false},
      {0x12345678, false}, {0x00080000, false}, {0xFFF00000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "family 0x" << c.family);
    SetUp();
    options.family = c.family;
    link->answer(reply(kIdentifyReply));
    // Starts from the opposite of the expected value, so the check proves dev_check wrote the
    // result.
    bool result = !c.matches;
    // The line is printed whether or not the family matches.
    EXPECT_EQ(check(&result), "ID:12345678, REV:03 14.10.2013 ");
    EXPECT_EQ(result, c.matches);
  }
}

TEST_F(DeviceTest, FailedIdentifyPrintsNothingAndLeavesTheRecord) {
  bool result = true;
  // No reply is queued, so every attempt meets a silent link.
  EXPECT_EQ(check(&result), "");
  EXPECT_FALSE(result);

  SetUp();
  // A pre-filled record shows that a failed identify writes none of its fields.
  DeviceIdentity identity{1, 2, 3, 4, 5};
  EXPECT_FALSE(dev_identify(&identity));
  EXPECT_EQ(identity.id, 1u);
  EXPECT_EQ(identity.year, 5u);
}

// Five attempts, each with its payload built afresh although the failed scan before it
// wrote a rejected candidate's length and data over it.
TEST_F(DeviceTest, FiveSilentAttemptsRebuildingThePayload) {
  struct Case {
    const char* name;
    bool (*command)();
    Bytes payload;
  };
  const Case cases[] = {
      {"identify", dev_check, {0x01}},
      {"open", dev_open, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Queues one cut-short reply for each attempt, so every attempt fails in the scan.
    for (int i = 0; i < COMMAND_ATTEMPTS; ++i) link->answer(truncated_reply(c.payload[0]));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(c.command());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(link->sends().size(), 5u);
    // A length of 30 shows the last failed scan overwrote the shared payload buffer, so identical
    // sends below prove each attempt rebuilt it.
    EXPECT_EQ(payload_length, 30u) << "the script did not corrupt the payload";
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(hex(sent_payload(i)), hex(c.payload)) << i;
    // Each attempt counts as one transaction and, having failed, as one error.
    EXPECT_EQ(txn_counters.txn_all, 5u);
    EXPECT_EQ(txn_counters.txn_err, 5u);
  }
}

TEST_F(DeviceTest, AnswerOnTheThirdAttempt) {
  // Two empty answers, then a real one: three sends, and only the two silent attempts count as
  // errors.
  link->answer({});
  link->answer({});
  link->answer(reply({0x00, 0x01}));
  EXPECT_TRUE(dev_open());
  EXPECT_EQ(link->sends().size(), 3u);
  EXPECT_EQ(txn_counters.txn_all, 3u);
  EXPECT_EQ(txn_counters.txn_err, 2u);
}

TEST_F(DeviceTest, WaitingKeyStopsBeforeAnyFrame) {
  for (bool (*command)() : {dev_check, dev_open}) {
    SetUp();
    // The key is already waiting, so the command returns before any frame is sent or counted.
    keys->press();
    link->answer(reply({0x00, 0x01}));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(command());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(link->sends().empty());
    EXPECT_EQ(txn_counters.txn_all, 0u);
  }
}

TEST_F(DeviceTest, KeyPressedDuringTheAttemptsStopsAtTheNextCheck) {
  link->on_send = [this](size_t n) {
    // The key is pressed as the second frame goes out; the check before a third attempt then stops
    // the loop.
    if (n == 2) keys->press();
  };
  EXPECT_FALSE(dev_open());
  EXPECT_EQ(link->sends().size(), 2u);
  EXPECT_EQ(txn_counters.txn_all, 2u);
  EXPECT_EQ(txn_counters.txn_err, 2u);
}

TEST_F(DeviceTest, OpenResults) {
  struct Case {
    const char* name;
    Bytes reply_payload;
    bool opened;
  };
  const Case cases[] = {
      {"opened", {0x00, 0x01}, true},
      {"opened, further bytes ignored", {0x00, 0x80, 0x00, 0x00}, true},
      {"refused", {0x00, 0x00}, false},
      {"refused, further bytes ignored", {0x00, 0x00, 0x01}, false},
      // Byte 1 still holds the first password byte as sent; it is no result.
      {"echo only", {0x00}, false},
      {"empty reply", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    link->answer(reply(c.reply_payload));
    // A nonzero second byte opens: 0x01 and 0x80 both succeed. A zero byte, or a reply too short
    // to have one, fails.
    EXPECT_EQ(dev_open(), c.opened);
    // A reply that says no is not retried.
    EXPECT_EQ(link->sends().size(), 1u);
    EXPECT_EQ(txn_counters.txn_all, 1u);
    EXPECT_EQ(txn_counters.txn_err, 0u);
  }
}

TEST_F(DeviceTest, CommandsGoToTheOptionsNode) {
  // A full 32-bit node address makes the command carry a five-byte address; the reply is encoded
  // with its low byte.
  options.node_address = 0x12345678;
  link->answer(encode_reply(0x0A, 0x78, {0x00, 0x01}));
  EXPECT_TRUE(dev_open());
  Command command = decode_command(link->sends().at(0), 0x78, 5);
  EXPECT_TRUE(command.well_formed);
  EXPECT_EQ(hex(command.address), hex({0x1B, 0x92, 0x34, 0x56, 0x78}));
  EXPECT_EQ(hex(command.payload), hex({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
}

// A reply one wait late answers its own command; one owed to an earlier attempt is read
// and dropped before the next command goes out, without touching that command's payload.
TEST_F(DeviceTest, LateAndOwedReplies) {
  // The reply arrives one wait after the scan gave up: that attempt counts as an error, yet the
  // reply is taken and nothing is resent.
  link->answer_in_pieces(std::vector<ScriptedLink::Piece>{{1, reply(kIdentifyReply)}});
  bool result = false;
  EXPECT_EQ(check(&result), "ID:12345678, REV:03 14.10.2013 ");
  EXPECT_TRUE(result);
  EXPECT_EQ(link->sends().size(), 1u);
  EXPECT_EQ(txn_counters.txn_err, 1u);

  SetUp();
  // The first identify attempt is silent. The second attempt gets the reply twice, at once and a
  // wait later, and the copy it still owes must be read before dev_open sends.
  link->answer({});
  link->answer_in_pieces(
      std::vector<ScriptedLink::Piece>{{0, reply(kIdentifyReply)}, {1, reply(kIdentifyReply)}});
  link->answer(reply({0x00, 0x01}));
  check(&result);
  EXPECT_TRUE(result);
  EXPECT_TRUE(dev_open());
  ASSERT_EQ(link->sends().size(), 3u);
  // Scan wait and one quiet wait before the resend; the owed reply one wait after it.
  EXPECT_EQ(link->silences_at_send(), (std::vector<size_t>{0, 2, 3}));
  EXPECT_EQ(hex(sent_payload(2)), hex({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
}

TEST_F(DeviceTest, KeyEndsACommandOnABabblingLink) {
  for (bool (*command)() : {dev_check, dev_open}) {
    SetUp();
    link->babble(0x00);
    // At 382 µs per byte the babble never lets the line fall quiet, so only the scan's time bound
    // ends an attempt.
    link->byte_time_us(382);
    link->on_send = [this](size_t) { keys->press(); };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(command());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(link->sends().size(), 1u);
    // The key pressed at the first send ends the command at the first scan bound, well before a
    // second bound could pass.
    EXPECT_GE(link->now_us(), SCAN_BOUND_US);
    EXPECT_LT(link->now_us(), 2 * SCAN_BOUND_US);
  }
}

}  // namespace
