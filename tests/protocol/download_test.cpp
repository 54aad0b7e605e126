#include "protocol/download.h"

#include <memory>

#include "protocol/owed.h"
#include "protocol_fixture.h"

namespace {

struct CheckClass {
  uint32_t extra_reply_bytes;  // N
  uint8_t check_value;         // K
};
constexpr CheckClass kClass5 = {4, 0x0C};
constexpr CheckClass kClass9 = {5, 0xB3};
constexpr CheckClass kClassOther = {5, 0x4C};

// A node's acknowledgement: first byte c, then N bytes whose last is K masked for step c + 1.
Bytes ack(CheckClass k, uint8_t c, uint8_t filler = 0x00) {
  Bytes bytes{c};
  for (uint32_t i = 1; i < k.extra_reply_bytes; ++i) bytes.push_back(filler);
  bytes.push_back(
      static_cast<uint8_t>(((0x63 + k.extra_reply_bytes * (c + 1u)) & 0xFF) ^ k.check_value));
  return bytes;
}

Bytes body_of(uint32_t length, uint8_t first = 1) {
  Bytes body;
  for (uint32_t i = 0; i < length; ++i) body.push_back(static_cast<uint8_t>(first + i));
  return body;
}

// The stored form of records given in their sent form.
Bytes stored(const std::vector<Bytes>& records) {
  Bytes image;
  for (const Bytes& r : records) {
    image.push_back(ref_reverse(static_cast<uint8_t>(r.size())));
    for (uint8_t b : r) image.push_back(ref_reverse(b));
  }
  return image;
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class DownloadTest : public ProtocolTest {
 protected:
  // Runs the download on `image` and keeps what it printed.
  bool download(Bytes& image) {
    testing::internal::CaptureStdout();
    bool ok = download_image(image.data(), static_cast<uint32_t>(image.size()));
    output = testing::internal::GetCapturedStdout();
    return ok;
  }
  std::string output;
};

TEST(BitReverse, ReversesEveryByte) {
  for (uint32_t b = 0; b < 256; ++b) {
    uint8_t v = static_cast<uint8_t>(b);
    EXPECT_EQ(bit_reverse(v), ref_reverse(v)) << b;
    EXPECT_EQ(bit_reverse(bit_reverse(v)), v) << b;
  }
  EXPECT_EQ(bit_reverse(5), 0xA0);
  EXPECT_EQ(bit_reverse(9), 0x90);
}

TEST(ReplyCheckTables, TellingRows) {
  struct Row {
    uint8_t c, other, nine, five;
  };
  const Row rows[] = {
      {0x00, 0x24, 0xDB, 0x6B}, {0x01, 0x21, 0xDE, 0x67}, {0x02, 0x3E, 0xC1, 0x63},
      {0x7F, 0xAF, 0x50, 0x6F}, {0x80, 0xA4, 0x5B, 0x6B}, {0xFE, 0x12, 0xED, 0x53},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "c " << int{r.c});
    EXPECT_EQ(reply_check_other[r.c], r.other);
    EXPECT_EQ(reply_check_9[r.c], r.nine);
    EXPECT_EQ(reply_check_5[r.c], r.five);
  }
  static_assert(sizeof reply_check_5 == 255);
  for (uint32_t c = 0; c < 255; ++c)
    EXPECT_EQ(reply_check_9[c], static_cast<uint8_t>(~reply_check_other[c])) << c;
}

// Images that break the record layout: refused by the check and never overrun by the
// download, which sends nothing of them.
TEST_F(DownloadTest, BrokenImagesAreRefusedWithoutOverrun) {
  struct Case {
    const char* name;
    Bytes image;
  };
  Bytes last_too_long = stored({body_of(5), body_of(9)});
  last_too_long.pop_back();
  const Case cases[] = {
      {"last record too long", last_too_long},
      {"length byte alone at the end", join(stored({body_of(5)}), {0xA0})},
      {"longest record cut short", join({0xFF}, body_of(254))},
      {"first record empty", join({0x00}, stored({body_of(5)}))},
      {"empty record in the middle",
       join(join(stored({body_of(5)}), {0x00}), stored({body_of(1)}))},
      {"empty record at the end", join(stored({body_of(5)}), {0x00})},
      {"only an empty record", {0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    keys->press();  // a broken image must not even start a retry loop
    for (int i = 0; i < 4; ++i) link->answer(ack(kClass5, 0x10));
    // Exactly sized, so that a read or write past the end trips the address sanitizer.
    const uint32_t size = static_cast<uint32_t>(c.image.size());
    std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
    std::copy(c.image.begin(), c.image.end(), image.get());
    EXPECT_FALSE(boot_image_valid(image.get(), size));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(download_image(image.get(), size));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(link->sends().empty());
    EXPECT_EQ(txn_counters.txn_all, 0u);
    EXPECT_EQ(hex(Bytes(image.get(), image.get() + size)), hex(c.image));
  }
}

TEST(BootImageValid, WellFormedImages) {
  const Bytes images[] = {
      {},
      stored({body_of(5)}),
      stored({body_of(5), body_of(9), body_of(1), body_of(7)}),
      stored({body_of(255)}),
  };
  for (const Bytes& image : images) {
    SCOPED_TRACE(hex(image).substr(0, 30));
    const uint32_t size = static_cast<uint32_t>(image.size());
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::copy(image.begin(), image.end(), copy.get());
    EXPECT_TRUE(boot_image_valid(copy.get(), size));
  }
}

TEST_F(DownloadTest, WorkedRecordAndReplyScan) {
  Bytes image = {0xA0, 0x80, 0x40, 0xC0, 0x20, 0xA0};
  link->answer({0xFF, 0x10, 0x04, 0x11, 0x22, 0x33, 0x7B});
  EXPECT_TRUE(download(image));
  ASSERT_EQ(link->sends().size(), 1u);
  EXPECT_EQ(hex(link->sends()[0]), hex({0x01, 0x02, 0x03, 0x04, 0x05}));
  // Each byte taken from the link once; the back-up replays the ring.
  EXPECT_EQ(link->bytes_taken(), 7u);
  EXPECT_EQ(link->silences(), 0u);
  // Bodies end up in their sent form, length bytes in their stored form.
  EXPECT_EQ(hex(image), hex({0xA0, 0x01, 0x02, 0x03, 0x04, 0x05}));
  EXPECT_EQ(output, "0001\b\b\b\b");
  EXPECT_EQ(txn_counters.txn_all, 1u);
  EXPECT_EQ(txn_counters.txn_err, 0u);
}

TEST_F(DownloadTest, RecordClasses) {
  struct Case {
    uint32_t length;
    CheckClass right;
    CheckClass wrong[2];
  };
  const Case cases[] = {
      {5, kClass5, {kClass9, kClassOther}},   {9, kClass9, {kClass5, kClassOther}},
      {1, kClassOther, {kClass5, kClass9}},   {7, kClassOther, {kClass5, kClass9}},
      {255, kClassOther, {kClass5, kClass9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length);
    SetUp();
    const Bytes body = body_of(c.length, 0x30);
    Bytes image = stored({body});
    link->answer(ack(c.right, 0x10));
    EXPECT_TRUE(download(image));
    ASSERT_EQ(link->sends().size(), 1u);
    EXPECT_EQ(hex(link->sends()[0]), hex(body));
    EXPECT_EQ(link->bytes_taken(), 1 + c.right.extra_reply_bytes);

    // Acknowledgements of the other classes are not taken: each costs an attempt.
    SetUp();
    image = stored({body});
    link->answer(ack(c.wrong[0], 0x10));
    link->answer(ack(c.wrong[1], 0x10));
    link->answer(ack(c.right, 0x10));
    EXPECT_TRUE(download(image));
    EXPECT_EQ(link->sends().size(), 3u);
    EXPECT_EQ(txn_counters.txn_all, 3u);
    EXPECT_EQ(txn_counters.txn_err, 2u);
  }
}

TEST_F(DownloadTest, RecordIsResentUnchangedUntilAcknowledged) {
  const Bytes body = {0x81, 0x42, 0x24, 0x18, 0xF0, 0x0F, 0x01};
  Bytes image = stored({body});
  for (int i = 0; i < 9; ++i) link->answer({});
  link->answer(ack(kClassOther, 0x55));
  EXPECT_TRUE(download(image));
  ASSERT_EQ(link->sends().size(), 10u);
  for (const Bytes& sent : link->sends()) EXPECT_EQ(hex(sent), hex(body));
  EXPECT_EQ(output, "0001\b\b\b\b");
  EXPECT_EQ(txn_counters.txn_all, 10u);
  EXPECT_EQ(txn_counters.txn_err, 9u);
}

TEST_F(DownloadTest, KeyEndsTheRetriesAfterAFailedAttempt) {
  Bytes image = stored({body_of(5)});
  link->on_send = [this](size_t n) {
    if (n == 4) keys->press();
  };
  EXPECT_FALSE(download(image));
  EXPECT_EQ(link->sends().size(), 4u);
  EXPECT_EQ(output, "0001\b\b\b\b");
  EXPECT_EQ(txn_counters.txn_all, 4u);
  EXPECT_EQ(txn_counters.txn_err, 4u);
}

// A key is consulted only after a failed attempt, so it does not stop records that go through.
TEST_F(DownloadTest, KeyPressedWhileRecordsSucceed) {
  keys->press();
  Bytes image = stored({body_of(5), body_of(9), body_of(3)});
  link->answer(ack(kClass5, 0x01));
  link->answer(ack(kClass9, 0x02));
  EXPECT_FALSE(download(image));
  EXPECT_EQ(link->sends().size(), 3u);
  EXPECT_EQ(output, "0001\b\b\b\b0002\b\b\b\b0003\b\b\b\b");
  EXPECT_EQ(txn_counters.txn_all, 3u);
  EXPECT_EQ(txn_counters.txn_err, 1u);

  SetUp();
  keys->press();
  image = stored({body_of(5), body_of(9)});
  link->answer(ack(kClass5, 0x01));
  link->answer(ack(kClass9, 0x02));
  EXPECT_TRUE(download(image));
}

TEST_F(DownloadTest, CounterAndBufferAfterSeveralRecords) {
  const std::vector<Bytes> bodies = {body_of(5, 0x10), body_of(9, 0x20), body_of(2, 0x30)};
  Bytes image = stored(bodies);
  link->answer(ack(kClass5, 0x01));
  link->answer({0x12, 0x34});  // too short: one failed attempt, no new number
  link->answer(ack(kClass9, 0x02));
  link->answer(ack(kClassOther, 0x03));
  EXPECT_TRUE(download(image));
  EXPECT_EQ(output, "0001\b\b\b\b0002\b\b\b\b0003\b\b\b\b");
  ASSERT_EQ(link->sends().size(), 4u);
  EXPECT_EQ(hex(link->sends()[1]), hex(bodies[1]));
  EXPECT_EQ(hex(link->sends()[2]), hex(bodies[1]));
  EXPECT_EQ(hex(link->sends()[3]), hex(bodies[2]));
  Bytes expected;
  for (const Bytes& b : bodies) {
    expected.push_back(ref_reverse(static_cast<uint8_t>(b.size())));
    expected.insert(expected.end(), b.begin(), b.end());
  }
  EXPECT_EQ(hex(image), hex(expected));
  EXPECT_EQ(txn_counters.txn_all, 4u);
  EXPECT_EQ(txn_counters.txn_err, 1u);
}

// Past 9999 records the counter grows a fifth digit; the cursor must still go back to its
// first digit, or the line drifts one place per record.
TEST_F(DownloadTest, CounterPastFourDigitsBacksUpOverEveryDigit) {
  constexpr uint32_t kRecords = 10001;
  std::vector<Bytes> bodies(kRecords, body_of(1));
  Bytes image = stored(bodies);
  for (uint32_t i = 0; i < kRecords; ++i) link->answer(ack(kClassOther, 0x07));
  link->on_send = nullptr;  // one send per record, each acknowledged: no retries to cap
  ASSERT_TRUE(download(image));
  EXPECT_EQ(link->sends().size(), kRecords);
  const std::string tail = "9999\b\b\b\b10000\b\b\b\b\b10001\b\b\b\b\b";
  ASSERT_GE(output.size(), tail.size());
  EXPECT_EQ(output.substr(output.size() - tail.size()), tail);
  EXPECT_EQ(output.rfind("0001\b\b\b\b0002\b\b\b\b", 0), 0u);
  EXPECT_EQ(output.size(), 9999 * 8 + 2 * 10);
}

TEST_F(DownloadTest, EmptyImageSendsNothing) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(download_image(nullptr, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(link->sends().empty());
  EXPECT_EQ(txn_counters.txn_all, 0u);
}

TEST_F(DownloadTest, ReplyScanSkipsIdleBytesAndIgnoresTheMiddle) {
  struct Case {
    const char* name;
    Bytes stream;
    size_t taken;
  };
  const Case cases[] = {
      {"0xFF run first", join(Bytes(8, 0xFF), ack(kClass5, 0x10)), 13},
      {"0xFF in the middle", ack(kClass5, 0x10, 0xFF), 5},
      {"stray bytes first", join({0x00, 0x6B, 0x01}, ack(kClass5, 0x10)), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Bytes image = stored({body_of(5)});
    link->answer(c.stream);
    EXPECT_TRUE(download(image));
    EXPECT_EQ(link->sends().size(), 1u);
    EXPECT_EQ(link->bytes_taken(), c.taken);
  }
}

// A late acknowledgement of the previous record arrives ahead of the real one.
TEST_F(DownloadTest, StaleAcknowledgementIsNotTaken) {
  Bytes image = stored({body_of(9), body_of(5)});
  const Bytes first_ack = ack(kClass9, 0x10, 0x77);
  link->answer(first_ack);
  link->answer(join(first_ack, ack(kClass5, 0x20)));
  EXPECT_TRUE(download(image));
  EXPECT_EQ(link->sends().size(), 2u);
  EXPECT_EQ(link->bytes_taken(), first_ack.size() + first_ack.size() + 5);
  EXPECT_EQ(txn_counters.txn_err, 0u);
}

TEST_F(DownloadTest, BytesInTheRingBeforeTheAttemptAreDiscarded) {
  const Bytes old = ack(kClass5, 0x10);
  std::copy(old.begin(), old.end(), receive_ring.data);
  receive_ring.read_index = 0;
  receive_ring.write_index = static_cast<uint32_t>(old.size());
  keys->press();
  Bytes image = stored({body_of(5)});
  EXPECT_FALSE(download(image));
  EXPECT_EQ(link->sends().size(), 1u);
  EXPECT_EQ(link->silences(), 1u);
}

TEST_F(DownloadTest, FailedOrEmptySendFailsTheAttempt) {
  const uint8_t body[] = {1, 2, 3, 4, 5};
  link->fail_send();
  EXPECT_FALSE(send_record(body, 5, 4, reply_check_5));
  EXPECT_EQ(link->bytes_taken() + link->silences(), 0u);
  EXPECT_FALSE(send_record(body, 0, 4, reply_check_5));
  EXPECT_EQ(link->sends().size(), 1u);
  EXPECT_EQ(txn_counters.txn_all, 2u);
  EXPECT_EQ(txn_counters.txn_err, 2u);
}

// A node stuck transmitting never lets the link fall silent: the scan gives up after its
// bound, while a reply behind more noise than the ring holds is still found at once.
TEST_F(DownloadTest, ReplyScanOnALinkThatKeepsTalking) {
  constexpr uint64_t kSerialByteUs = 382;  // 11 bits at 28800 baud
  struct Case {
    const char* name;
    Bytes before;  // what comes ahead of the babble
    ScanEnd end;
    size_t taken;  // bytes the scan took; 0: not checked
  };
  const Bytes noise(700, 0x00);  // never a valid acknowledgement, in any position
  const Case cases[] = {
      {"babble only", {}, ScanEnd::overrun, 0},
      {"reply behind 700 bytes of noise", join(noise, ack(kClass5, 0x10)), ScanEnd::accepted, 705},
      {"idle bytes only", Bytes(3000, 0xFF), ScanEnd::overrun, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    link->byte_time_us(kSerialByteUs);
    link->babble(0x00);
    link->deliver(c.before);
    const uint64_t start = link->now_us();
    EXPECT_EQ(scan_record_reply(4, reply_check_5), c.end);
    const uint64_t took = link->now_us() - start;
    if (c.taken != 0) {
      EXPECT_EQ(link->bytes_taken(), c.taken);
    }
    if (c.end == ScanEnd::overrun) {
      EXPECT_GE(took, SCAN_BOUND_US);
      EXPECT_LT(took, SCAN_BOUND_US + 64 * 6 * kSerialByteUs);  // checked every 64 starts
    }
  }
}

// On a babbling link every attempt fails at the scan's bound, so a key press ends the
// download at the first failed attempt after it.
TEST_F(DownloadTest, KeyEndsADownloadOnABabblingLink) {
  link->babble(0x00);
  link->byte_time_us(382);
  link->on_send = [this](size_t n) {
    if (n == 3) keys->press();
  };
  Bytes image = stored({body_of(5)});
  EXPECT_FALSE(download(image));
  EXPECT_EQ(link->sends().size(), 3u);
  EXPECT_EQ(txn_counters.txn_err, 3u);
  // Between two attempts the line never fell quiet: the wait for it gave up at its bound.
  EXPECT_LT(link->now_us(), 6 * SCAN_BOUND_US);
}

// The node answers record 1 one wait after the scan gave up: the late acknowledgement is
// taken for record 1 instead of a resend, and the next record goes out at once.
TEST_F(DownloadTest, LateAcknowledgementTakesItsOwnRecord) {
  Bytes image = stored({body_of(5), body_of(9)});
  link->answer_in_pieces(std::vector<ScriptedLink::Piece>{{1, ack(kClass5, 0x10)}});
  link->answer(ack(kClass9, 0x20));
  EXPECT_TRUE(download(image));
  ASSERT_EQ(link->sends().size(), 2u);
  EXPECT_EQ(hex(link->sends()[1]), hex(body_of(9)));
  EXPECT_EQ(link->silences_at_send(), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(output, "0001\b\b\b\b0002\b\b\b\b");
  EXPECT_EQ(txn_counters.txn_all, 2u);
  EXPECT_EQ(txn_counters.txn_err, 1u);
  // It came a wait after its send: from now on the line must be quiet twice as long.
  EXPECT_EQ(owed_quiet_us(), 200000u);
}

// Nothing goes out while an answer to an earlier send may still come: before a resend the
// line must fall quiet, and before the next record the answer the node may still owe must
// come, or the line must stay quiet for as long as the first answer took, and a wait more.
TEST_F(DownloadTest, NothingIsSentWhileAnAnswerIsOwed) {
  struct Case {
    const char* name;
    std::vector<ScriptedLink::Piece> second_answer;
    std::vector<size_t> silences_at_send;
    uint64_t quiet_after;  // what a resend waits for from then on
  };
  const Bytes first_ack = ack(kClass5, 0x10);
  const Case cases[] = {
      // Resend after the scan's wait and one quiet wait. The first answer came two waits
      // after the first send: the next record waits three more. A lost answer teaches nothing.
      {"owed answer never comes", {{0, first_ack}}, {0, 2, 5}, 100000},
      // The owed answer comes one wait later: the next record goes as soon as it is read,
      // and the node is known to take two waits.
      {"owed answer comes", {{0, first_ack}, {1, first_ack}}, {0, 2, 3}, 400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Bytes image = stored({body_of(5), body_of(9)});
    link->answer({});
    link->answer_in_pieces(c.second_answer);
    link->answer(ack(kClass9, 0x20));
    EXPECT_TRUE(download(image));
    ASSERT_EQ(link->sends().size(), 3u);
    EXPECT_EQ(hex(link->sends()[2]), hex(body_of(9)));
    EXPECT_EQ(link->silences_at_send(), c.silences_at_send);
    EXPECT_EQ(txn_counters.txn_all, 3u);
    EXPECT_EQ(txn_counters.txn_err, 1u);
    EXPECT_EQ(owed_quiet_us(), c.quiet_after);
  }
}

TEST_F(DownloadTest, KeyEndsTheWaitForAnOwedAnswer) {
  Bytes image = stored({body_of(5), body_of(9)});
  link->answer({});
  link->answer(ack(kClass5, 0x10));
  link->on_send = [this](size_t n) {
    if (n == 2) keys->press();
  };
  EXPECT_FALSE(download(image));
  EXPECT_EQ(link->sends().size(), 2u) << "record 2 went out while an answer was owed";
  EXPECT_EQ(output, "0001\b\b\b\b0002\b\b\b\b");
}

}  // namespace
