// The simulated node's answers and fault knobs, driven without a transport.
#include "bootnode/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bootnode/image_text.h"
#include "bootnode/node_codec.h"

namespace bootnode {
namespace {

// Drives a Node straight through handle(), without a transport, and checks its answers with the
// tool's own scanners (scan_command_reply, scan_record_ack) and with a hand-written frame reader.
// Commands are framed by encode_command; records are raw bytes, answered by an acknowledgement
// whose length and check byte come from record_class. Each test builds a NodeConfig, turns one
// fault or timing knob, then reads stats(), take_log() or busy_ms() to see what happened. A reply
// is read with the low byte of the address it was sent to as CRC seed, so 0x1234 is read with
// 0x34; every node answers NO_ADDRESS, read with seed 0x00.
constexpr uint32_t NO_ADDRESS = 0xFFFFFF00;
const Bytes kIdentify = {0x01};
const Bytes kDefaultOpen = {0x00, 0x3B, 0x38, 0x36, 0x36, 0x88, 0x32, 0x35};
const Bytes kRecord5 = {0x01, 0x02, 0x03, 0x04, 0x05};
// The default node's identify payload, as the first identify test shows; the prefix-fault test
// expects it back.
const Bytes kIdentityReply = {0x01, 0x78, 0x56, 0x34, 0x12, 0x03, 0x00, 0x4E, 0x1B};
// The open code followed by result 1, the answer to the correct password in kDefaultOpen.
const Bytes kOpened = {0x00, 0x01};

// Concatenates the node's pieces in order, giving the stream the tool would read; an empty list
// gives an empty stream.
Bytes joined(const std::vector<Bytes>& pieces) {
  Bytes all;
  for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The node answers with a list of pieces, empty when it stays silent; the step byte defaults to
// 0x37 unless a test needs two different masks.
std::vector<Bytes> send_command(Node& node, uint32_t address, const Bytes& payload,
                                uint8_t step = 0x37) {
  const Bytes frame = encode_command(address, step, payload);
  return node.handle(frame.data(), frame.size());
}

// Unmasks one reply frame by hand and checks its mark and CRC; the payload, or nothing.
bool read_reply(const Bytes& wire, size_t start, uint8_t seed, Bytes* payload) {
  // A frame with an empty payload still needs four bytes (step, mark, length, CRC) before the
  // length can be read.
  if (wire.size() < start + 4) return false;
  // The first byte on the line carries the step minus one; the cast wraps 0xFF to step 0.
  const uint8_t step = static_cast<uint8_t>(wire[start] + 1);
  // Unmasks the byte at offset n from the frame's start; offset 0, the step byte itself, is never
  // unmasked.
  auto plain = [&](size_t n) {
    return static_cast<uint8_t>(wire[start + n] ^ frame_mask(step, n));
  };
  if (plain(1) != 0x02) return false;
  const size_t length = plain(2);
  // The whole frame is 4 + length bytes, so the 9-byte identify payload makes a 13-byte reply.
  if (wire.size() < start + 4 + length) return false;
  payload->clear();
  for (size_t i = 0; i < length; ++i) payload->push_back(plain(3 + i));
  // The CRC covers the length byte and the payload, not the step or the mark.
  Bytes covered = {static_cast<uint8_t>(length)};
  covered.insert(covered.end(), payload->begin(), payload->end());
  return plain(3 + length) == crc8_bitwise(seed, covered.data(), covered.size());
}

// What the tool would take from the node's answer to a command: the payload, or nothing.
bool tool_takes(const Bytes& wire, uint8_t seed, uint8_t code, Bytes* payload) {
  const ScanResult r = scan_command_reply(wire.data(), wire.size(), seed, code);
  // Both must agree: the scanner has to locate the frame and the hand reader has to accept it
  // there.
  return r.found && read_reply(wire, r.start, seed, payload);
}

TEST(Node, IdentifyAnswersWithTheConfiguredIdentity) {
  NodeConfig config;
  Node node(config);
  Bytes payload;
  const Bytes wire = joined(send_command(node, 0x12, kIdentify));
  ASSERT_TRUE(read_reply(wire, 0, 0x12, &payload));
  EXPECT_EQ(payload, (Bytes{0x01, 0x78, 0x56, 0x34, 0x12, 0x03, 0x00, 0x4E, 0x1B}));

  // The identity word appears low byte first (42 00 FE CA), then 0x7A; the date field 0x0021 is
  // logged as 01.01.2000, matching the date-word layout tested at the end.
  config.identity = {0xCAFE0042, 0x7A, 0x99, 0x0021, 6};
  Node other(config);
  ASSERT_TRUE(read_reply(joined(send_command(other, NO_ADDRESS, kIdentify)), 0, 0x00, &payload));
  EXPECT_EQ(payload, (Bytes{0x01, 0x42, 0x00, 0xFE, 0xCA, 0x7A}));
  EXPECT_NE(other.take_log().find("cmd identify node none -> ID CAFE0042 REV 7A 01.01.2000"),
            std::string::npos);
}

TEST(Node, OpenComparesThePassword) {
  NodeConfig config;
  Node node(config);
  Bytes wrong = kDefaultOpen;
  // Flipping the lowest bit of the last byte turns 0x35 into 0x34, as the refused log line shows.
  wrong[7] ^= 1;
  struct Case {
    Bytes request;
    uint8_t result;
    const char* logged;
  } cases[] = {
      {kDefaultOpen, 1, "password 3B383636883235 -> opened"},
      {wrong, 0, "password 3B383636883234 -> refused"},
      {{0x00, 0x3B, 0x38}, 0, "password 3B38 -> refused"},
  };
  for (const Case& c : cases) {
    Bytes payload;
    // Address 0x1234 sends CRC seed 0x34, its low byte.
    ASSERT_TRUE(read_reply(joined(send_command(node, 0x1234, c.request)), 0, 0x34, &payload));
    EXPECT_EQ(payload, (Bytes{0x00, c.result}));
    EXPECT_NE(node.take_log().find(c.logged), std::string::npos) << c.logged;
  }
}

TEST(Node, AnswersOnlyItsOwnAddressWhenGivenOne) {
  struct Case {
    std::optional<uint32_t> ours;
    uint32_t sent_to;
    bool answered;
  } cases[] = {
      {std::nullopt, 0x12, true},
      {std::nullopt, 0x12345678, true},
      {std::nullopt, NO_ADDRESS, true},
      {0x12, 0x12, true},
      {0x12, 0x13, false},
      {0x12, NO_ADDRESS, true},
      {0x12, 0x12345678, false},
      {0x12345678, 0x12345678, true},
      {0x12345678, 0x92345678, true},  // bit 31 is not carried
      {0x12345678, 0x12345679, false},
      {0x12345678, 0x78, false},
      {0xAB0012, 0x12, true},  // the short form carries the low byte only
  };
  for (const Case& c : cases) {
    NodeConfig config;
    config.address = c.ours;
    Node node(config);
    // Any piece at all counts as an answer.
    const bool answered = !send_command(node, c.sent_to, kIdentify).empty();
    EXPECT_EQ(answered, c.answered) << std::hex << c.ours.value_or(0) << " <- " << c.sent_to;
    // The command is counted even when the node stays silent for another address.
    EXPECT_EQ(node.stats().commands, 1u);
  }
}

TEST(Node, UnknownAndEmptyCommandsGetNoReply) {
  Node node(NodeConfig{});
  EXPECT_TRUE(send_command(node, 0x12, {0x07, 0x00}).empty());
  EXPECT_TRUE(send_command(node, 0x12, {}).empty());
  const std::string log = node.take_log();
  // Unknown and empty commands leave a log line but no reply bytes.
  EXPECT_NE(log.find("cmd code 0x07 node 0x12 ignored (unknown command)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("cmd empty node 0x12 ignored"), std::string::npos) << log;
}

TEST(Node, ReplyStepsVaryAndNeverStartWith0xFF) {
  NodeConfig config;
  config.seed = 99;
  Node node(config);
  std::set<uint8_t> firsts;
  // Over 300 replies the first byte must take more than 100 distinct values and never 0xFF.
  for (int i = 0; i < 300; ++i) {
    const Bytes wire = joined(send_command(node, 0x12, kIdentify));
    Bytes payload;
    ASSERT_TRUE(read_reply(wire, 0, 0x12, &payload));
    firsts.insert(wire[0]);
  }
  EXPECT_EQ(firsts.count(0xFF), 0u);
  EXPECT_GT(firsts.size(), 100u);
}

TEST(Node, RecordsAreAcknowledgedForTheirClass) {
  NodeConfig config;
  config.seed = 5;
  Node node(config);
  for (size_t length : {1u, 5u, 9u, 12u, 255u}) {
    std::set<uint8_t> firsts;
    for (int i = 0; i < 40; ++i) {
      Bytes record(length, static_cast<uint8_t>(i));
      record[0] = static_cast<uint8_t>(length);  // no two in a row alike
      const Bytes ack = joined(node.handle(record.data(), record.size()));
      const RecordClass cls = record_class(length);
      // An acknowledgement is extra + 1 bytes: the first byte varies, and the last is a check
      // derived from that first byte and the class.
      ASSERT_EQ(ack.size(), cls.extra + 1) << length;
      EXPECT_NE(ack[0], 0xFF);
      EXPECT_EQ(ack[cls.extra],
                static_cast<uint8_t>(((0x63 + cls.extra * (ack[0] + 1)) & 0xFF) ^ cls.check));
      firsts.insert(ack[0]);
    }
    EXPECT_GT(firsts.size(), 20u) << length;
  }
}

TEST(Node, LogsRecordsInOrderAndCountsRepeats) {
  Node node(NodeConfig{});
  const Bytes second = {0xAA, 0xBB};
  for (const Bytes* r : {&kRecord5, &kRecord5, &second, &kRecord5})
    node.handle(r->data(), r->size());
  // A record equal to the one just before it is logged as dup; the same record after a different
  // one is a fresh rec again.
  EXPECT_EQ(node.take_log(),
            "rec 01 02 03 04 05\n"
            "dup 01 02 03 04 05\n"
            "rec AA BB\n"
            "rec 01 02 03 04 05\n");
  EXPECT_EQ(node.stats().records, 3u);
  EXPECT_EQ(node.stats().duplicates, 1u);
  // replies=4 because the duplicate is acknowledged too, while records counts only the three fresh
  // ones.
  EXPECT_EQ(node.summary(),
            "summary commands=0 records=3 duplicates=1 replies=4 dropped=0 faked=0 garbled=0 "
            "late=0 overlaps=0 clashes=0 babbled=0\n");
}

TEST(Node, NeverAcknowledgedRecordStaysUnanswered) {
  NodeConfig config;
  config.faults.never_ack = 2;
  Node node(config);
  const Bytes second = {0x10, 0x20, 0x30};
  const Bytes third = {0x40};
  EXPECT_FALSE(node.handle(kRecord5.data(), kRecord5.size()).empty());
  // The first of these three sends is the record itself; the two repeats are what make duplicates
  // equal 2.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(node.handle(second.data(), second.size()).empty());
  EXPECT_FALSE(node.handle(third.data(), third.size()).empty());
  EXPECT_EQ(node.stats().duplicates, 2u);
}

TEST(Node, DropsTheFirstReplies) {
  NodeConfig config;
  config.faults.drop_first = 2;
  Node node(config);
  // The drop count spans commands and records alike: this command and the next record are the two
  // dropped.
  EXPECT_TRUE(send_command(node, 0x12, kIdentify).empty());
  EXPECT_TRUE(node.handle(kRecord5.data(), kRecord5.size()).empty());
  // The repeated record is a duplicate yet is still answered once drops run out.
  EXPECT_FALSE(node.handle(kRecord5.data(), kRecord5.size()).empty());
  EXPECT_FALSE(send_command(node, 0x12, kIdentify).empty());
  EXPECT_EQ(node.stats().dropped, 2u);
}

// Knobs that put rejected bytes ahead of the reply: the tool still finds the real reply,
// and the bytes ahead of it are really there and would not pass on their own.
TEST(Node, PrefixFaultsLeaveTheReplyFindable) {
  struct Case {
    const char* name;
    Faults faults;
  } cases[] = {
      {"noise", {.noise = 12}},
      {"ff", {.ff_run = 7}},
      {"false starts", {.false_starts = 3}},
      {"bad crc", {.bad_crc = 2}},
      {"wrong echo", {.wrong_echo = 2}},
      {"all", {.noise = 5, .ff_run = 2, .false_starts = 2, .bad_crc = 1, .wrong_echo = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeConfig config;
    config.faults = c.faults;
    config.seed = 42;
    Node node(config);
    for (int i = 0; i < 200; ++i) {
      const Bytes wire = joined(send_command(node, 0x12, i % 2 ? kIdentify : kDefaultOpen));
      const uint8_t code = i % 2 ? 0x01 : 0x00;
      Bytes payload;
      ASSERT_TRUE(tool_takes(wire, 0x12, code, &payload)) << hex_bytes(wire);
      EXPECT_EQ(payload, i % 2 ? kIdentityReply : kOpened);
      const ScanResult r = scan_command_reply(wire.data(), wire.size(), 0x12, code);
      EXPECT_GT(r.start, 0u);
      // Seven 0xFF bytes ahead of the reply put its start at exactly offset 7.
      if (c.faults.ff_run == 7) {
        EXPECT_EQ(r.start, 7u);
      }
      // The bytes before the reply hold nothing the tool would take.
      EXPECT_FALSE(scan_command_reply(wire.data(), r.start, 0x12, code).found);
    }
    // None of these knobs lets a reply go out without the log line this search looks for.
    EXPECT_EQ(node.take_log().find("reply sent bare"), std::string::npos);
  }
}

TEST(Node, RecordPrefixFaultsLeaveAnAcknowledgement) {
  NodeConfig config;
  config.faults = {.noise = 6, .ff_run = 3, .false_starts = 1, .bad_crc = 1};
  config.seed = 8;
  Node node(config);
  for (int i = 0; i < 200; ++i) {
    Bytes record = {static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes wire = joined(node.handle(record.data(), record.size()));
    // Each prefix knob adds bytes ahead of the acknowledgement, so the answer is at least this
    // long.
    ASSERT_GE(wire.size(), 6u + 6 + 3 + 6 + 6);
    const ScanResult r = scan_record_ack(wire.data(), wire.size(), record_class(9));
    EXPECT_TRUE(r.found);
    // The real acknowledgement closes the answer.
    EXPECT_EQ(wire.back(), ack_check_byte(record_class(9), wire[wire.size() - 6]));
  }
}

// A faked answer is on the line but holds nothing the tool may take: the tool has to
// time out and try again, just as if the reply had been lost.
TEST(Node, FakedRepliesHoldNothingToTake) {
  NodeConfig config;
  config.faults.fake_first = 3;
  config.seed = 77;
  Node node(config);
  Bytes payload;
  Bytes wire = joined(send_command(node, 0x12, kIdentify));
  EXPECT_GT(wire.size(), 8u);
  EXPECT_FALSE(tool_takes(wire, 0x12, 0x01, &payload)) << hex_bytes(wire);
  wire = joined(send_command(node, 0x12, kDefaultOpen));
  EXPECT_FALSE(tool_takes(wire, 0x12, 0x00, &payload)) << hex_bytes(wire);
  wire = joined(node.handle(kRecord5.data(), kRecord5.size()));
  // The faked acknowledgement has the same length as a real one for a 5-byte record.
  ASSERT_EQ(wire.size(), 5u);
  EXPECT_FALSE(scan_record_ack(wire.data(), wire.size(), record_class(5)).found);
  // Then the real answers.
  ASSERT_TRUE(tool_takes(joined(send_command(node, 0x12, kDefaultOpen)), 0x12, 0x00, &payload));
  EXPECT_EQ(payload, kOpened);
  // All three faked answers (two commands and one record) are counted.
  EXPECT_EQ(node.stats().faked, 3u);
}

TEST(Node, DuplicatedAcknowledgementComesFirst) {
  NodeConfig config;
  config.faults.dup_ack = true;
  Node node(config);
  const Bytes first = joined(node.handle(kRecord5.data(), kRecord5.size()));
  const Bytes other = {9, 8, 7, 6, 5};
  const Bytes second = joined(node.handle(other.data(), other.size()));
  ASSERT_EQ(first.size(), 5u);
  // The second answer is ten bytes: the earlier five-byte acknowledgement, repeated, followed by
  // the new one.
  ASSERT_EQ(second.size(), 10u);
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 5), first);
}

TEST(Node, SplitRepliesComeInPieces) {
  NodeConfig config;
  config.faults.split = 2;
  Node node(config);
  const std::vector<Bytes> pieces = send_command(node, 0x12, kIdentify);
  // 13 bytes cut into pieces of at most two give six pairs and one last single byte.
  ASSERT_EQ(pieces.size(), 7u);  // 13 bytes
  for (const Bytes& p : pieces) EXPECT_LE(p.size(), 2u);
  Bytes payload;
  EXPECT_TRUE(read_reply(joined(pieces), 0, 0x12, &payload));
}

TEST(Node, CorruptedRepliesDoNotPass) {
  NodeConfig config;
  config.faults.corrupt_rate = 1.0;
  Node node(config);
  for (int i = 0; i < 50; ++i) {
    Bytes payload;
    EXPECT_FALSE(tool_takes(joined(send_command(node, 0x12, kIdentify)), 0x12, 0x01, &payload));
  }
  // With rate 1.0 each of the 13 bytes in each reply is counted as garbled.
  EXPECT_GE(node.stats().garbled, 50u * 13);
}

TEST(Node, SameSeedSameAnswers) {
  NodeConfig config;
  config.seed = 1234;
  config.faults = {.noise = 4, .false_starts = 1, .rate = 0.5, .drop_rate = 0.2};
  Node a(config), b(config);
  for (int i = 0; i < 50; ++i) {
    // Two nodes with the same seed and knobs must emit identical pieces, including the random
    // drops and noise.
    EXPECT_EQ(send_command(a, 0x12, kIdentify), send_command(b, 0x12, kIdentify));
    EXPECT_EQ(a.handle(kRecord5.data(), 5), b.handle(kRecord5.data(), 5));
  }
}

// How long the node works on each unit: records take the write time, and the late-reply
// knob counts every reply (commands too) but not a unit that goes unanswered.
TEST(NodeTiming, WriteTimeAndLateReplies) {
  struct Case {
    const char* name;
    uint32_t write_ms, late_reply, late_every, late_ms, drop_first;
    std::vector<uint32_t> busy;  // for identify, open, then records 1, 2, ...
  } cases[] = {
      {"none", 0, 0, 0, 300, 0, {0, 0, 0, 0, 0, 0}},
      {"write", 5, 0, 0, 300, 0, {0, 0, 5, 5, 5, 5}},
      {"third", 5, 3, 0, 250, 0, {0, 0, 255, 5, 5, 5}},
      {"every second", 0, 0, 2, 400, 0, {0, 400, 0, 400, 0, 400}},
      {"every", 1, 0, 1, 300, 0, {300, 300, 301, 301, 301, 301}},
      {"both", 0, 1, 3, 9, 0, {9, 0, 9, 0, 0, 9}},
      // The first reply is dropped: the late one is the first that goes out.
      {"after a drop", 2, 1, 0, 7, 1, {0, 7, 2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    NodeConfig config;
    config.timing.write_ms = c.write_ms;
    config.timing.late_reply = c.late_reply;
    config.timing.late_every = c.late_every;
    config.timing.late_ms = c.late_ms;
    config.faults.drop_first = c.drop_first;
    Node node(config);
    std::vector<uint32_t> busy;
    send_command(node, 0x12, kIdentify);
    busy.push_back(node.busy_ms());
    send_command(node, 0x12, kDefaultOpen);
    busy.push_back(node.busy_ms());
    // Starting i at 1 and putting it first makes each record differ from the one before, so none
    // is taken for a duplicate.
    for (uint8_t i = 1; busy.size() < c.busy.size(); ++i) {
      const Bytes record = {i, 2, 3, 4, 5};
      node.handle(record.data(), record.size());
      busy.push_back(node.busy_ms());
    }
    EXPECT_EQ(busy, c.busy) << c.name;
    // A unit counts as late when its busy time reaches late_ms, as 255 does against 250 when the
    // write time is added.
    const uint32_t late = static_cast<uint32_t>(
        std::count_if(busy.begin(), busy.end(), [&](uint32_t ms) { return ms >= c.late_ms; }));
    EXPECT_EQ(node.stats().late, late) << c.name;
  }
}

// What arrives while the node works: the same unit again (a resend, the tool's next attempt
// with a fresh mask for a command) is an overlap; anything else is a clash as well. The
// policy decides whether the unit is kept.
TEST(NodeTiming, UnitsArrivingWhileBusy) {
  const Bytes other = {0x12, 0x34};
  const Bytes identify = encode_command(0x12, 0x11, kIdentify);
  // Differs from identify only in the step byte, so it is the same command under a fresh mask.
  const Bytes identify_again = encode_command(0x12, 0x5A, kIdentify);
  const Bytes identify_other_node = encode_command(0x13, 0x11, kIdentify);
  const Bytes open = encode_command(0x12, 0x11, kDefaultOpen);
  struct Case {
    const char* name;
    Bytes working_on, arriving;
    bool clash;
  } cases[] = {
      {"record again", kRecord5, kRecord5, false},
      {"next record", kRecord5, other, true},
      {"identify again", identify, identify_again, false},
      {"identify for another node", identify, identify_other_node, true},
      {"open after identify", identify, open, true},
      {"record after identify", identify, kRecord5, true},
  };
  for (BusyPolicy policy : {BusyPolicy::lose, BusyPolicy::buffer}) {
    for (const Case& c : cases) {
      NodeConfig config;
      // Every reply late means the node is still busy with working_on when the second unit
      // arrives.
      config.timing.late_every = 1;
      config.timing.busy = policy;
      Node node(config);
      node.handle(c.working_on.data(), c.working_on.size());
      // Clears the first unit's log lines so only the busy line is left to compare.
      node.take_log();
      // arrived_while_busy reports whether the unit was kept, which only the buffer policy does.
      EXPECT_EQ(node.arrived_while_busy(c.arriving.data(), c.arriving.size()),
                policy == BusyPolicy::buffer)
          << c.name;
      EXPECT_EQ(node.stats().overlaps, 1u) << c.name;
      EXPECT_EQ(node.stats().clashes, c.clash ? 1u : 0u) << c.name;
      const std::string line =
          (c.clash ? "error another unit while busy, " : "busy the same unit again, ") +
          std::string(policy == BusyPolicy::buffer ? "kept: " : "lost: ") + hex_bytes(c.arriving) +
          "\n";
      EXPECT_EQ(node.take_log(), line) << c.name;
    }
  }
}

// A babbling node answers nothing after its first units, and what it says holds nothing any
// scan of the tool could take: no command reply for any seed or code, no acknowledgement of
// any record class, at any position.
TEST(NodeTiming, BabbleHoldsNoReply) {
  NodeConfig config;
  config.seed = 77;
  config.timing.babble_after = 2;
  Node node(config);
  EXPECT_FALSE(node.babbling());
  // Two units are answered before babbling starts: this command and the record below.
  EXPECT_FALSE(send_command(node, 0x12, kIdentify).empty());
  EXPECT_FALSE(node.handle(kRecord5.data(), kRecord5.size()).empty());
  EXPECT_TRUE(node.babbling());
  EXPECT_TRUE(send_command(node, 0x12, kIdentify).empty());
  EXPECT_TRUE(node.handle(kRecord5.data(), kRecord5.size()).empty());
  // Silence while babbling is not counted as a drop.
  EXPECT_EQ(node.stats().dropped, 0u);

  Bytes talk;
  // 4000 calls of up to 16 bytes give a long stream; babbled must count every byte returned.
  for (int i = 0; i < 4000; ++i) {
    const Bytes piece = node.babble(16);
    talk.insert(talk.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(node.stats().babbled, talk.size());
  EXPECT_GT(std::set<uint8_t>(talk.begin(), talk.end()).size(), 250u) << "hardly noise";
  for (size_t length : {1u, 5u, 9u})
    EXPECT_FALSE(scan_record_ack(talk.data(), talk.size(), record_class(length)).found) << length;
  for (uint8_t code : {CODE_OPEN, CODE_IDENTIFY})
    for (uint8_t seed : {0x00, 0x12, 0x78, 0xFF})
      EXPECT_FALSE(scan_command_reply(talk.data(), talk.size(), seed, code).found);
  // The same check reaches the knob: unfiltered noise of that length holds many.
  std::mt19937_64 rng(1);
  Bytes noise(talk.size());
  for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
  EXPECT_TRUE(scan_record_ack(noise.data(), noise.size(), record_class(5)).found);

  NodeConfig from_start;
  from_start.timing.babble_after = 0;
  // babble_after = 0 makes a freshly built node babble at once.
  EXPECT_TRUE(Node(from_start).babbling());
}

TEST(NodeDate, DayMonthYearMakeTheDateWord) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t word;
  } cases[] = {
      {"14.10.2013", true, 0x1B4E}, {"01.01.2000", true, 0x0021}, {"31.15.2127", true, 0xFFFF},
      {"00.00.2000", true, 0x0000}, {"32.01.2000", false, 0},     {"01.16.2000", false, 0},
      {"01.01.1999", false, 0},     {"01.01.2128", false, 0},     {"1.1.2001x", false, 0},
      {"14-10-2013", false, 0},
  };
  for (const Case& c : cases) {
    uint16_t word = 0;
    EXPECT_EQ(parse_date(c.text, &word), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(word, c.word) << c.text;
    }
  }
}

}  // namespace
}  // namespace bootnode
