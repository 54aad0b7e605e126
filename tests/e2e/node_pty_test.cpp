// Where bootnode ends a unit on a pty, driven the way the tool drives a serial line: purge,
// the first byte alone, then the rest in one write. The node must answer as soon as the rest
// is in, keep every record whole however its two writes arrive, and wait for a silence only
// while a unit stays at its first byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Far longer than any reply may take when the node answers at once, so a reply held for
// the silence fallback shows; a lone first byte waits twice this.
constexpr int GAP_MS = 300;
constexpr auto PROMPT = std::chrono::milliseconds(GAP_MS);

class PtyLine {
 public:
  explicit PtyLine(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios raw{};
    if (fd_ >= 0 && tcgetattr(fd_, &raw) == 0) {
      cfmakeraw(&raw);
      tcsetattr(fd_, TCSANOW, &raw);
    }
  }
  ~PtyLine() {
    if (fd_ >= 0) close(fd_);
  }
  bool is_open() const { return fd_ >= 0; }

  // The tool's send: purge, then the bytes in the writes given (the first byte alone, as a
  // rule), with `pause` between them.
  void send(const std::vector<Bytes>& writes,
            std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    tcflush(fd_, TCIOFLUSH);
    for (size_t i = 0; i < writes.size(); ++i) {
      if (i > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
      ASSERT_EQ(write(fd_, writes[i].data(), writes[i].size()),
                static_cast<ssize_t>(writes[i].size()));
      tcdrain(fd_);
    }
  }

  // Reads until `count` bytes are in or `limit` passes.
  Bytes receive(size_t count, std::chrono::milliseconds limit) {
    Bytes got;
    const auto deadline = Clock::now() + limit;
    while (got.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buffer[256];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  int fd_;
};

Bytes record_of(size_t length, uint8_t salt) {
  Bytes body(length);
  for (size_t i = 0; i < length; ++i) body[i] = static_cast<uint8_t>(salt * 7 + i * 13 + 1);
  return body;
}

class NodePty : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<NodeProcess>(
        dir_.path(),
        std::vector<std::string>{"--pty", "--seed", "5", "--gap", std::to_string(GAP_MS)});
    ASSERT_TRUE(node_->wait_ready()) << "bootnode did not start";
    line_ = std::make_unique<PtyLine>(node_->pty_path());
    ASSERT_TRUE(line_->is_open()) << node_->pty_path();
  }

  // Sends `body` as given and checks the acknowledgement: its length, its check byte, and
  // that it came within `limit`.
  void expect_acknowledged(const Bytes& body, const std::vector<Bytes>& writes,
                           std::chrono::milliseconds pause, std::chrono::milliseconds limit) {
    const auto started = Clock::now();
    line_->send(writes, pause);
    const bootnode::RecordClass cls = bootnode::record_class(body.size());
    const Bytes ack = line_->receive(cls.extra + 1, limit + pause * writes.size());
    ASSERT_EQ(ack.size(), cls.extra + 1) << "record of " << body.size() << " bytes";
    EXPECT_TRUE(bootnode::scan_record_ack(ack.data(), ack.size(), cls).found);
    EXPECT_LT(Clock::now() - started, limit + pause * writes.size())
        << "record of " << body.size() << " bytes";
  }

  static std::vector<Bytes> as_sent(const Bytes& body) {
    if (body.size() == 1) return {body};
    return {Bytes(body.begin(), body.begin() + 1), Bytes(body.begin() + 1, body.end())};
  }

  TempDir dir_;
  std::unique_ptr<NodeProcess> node_;
  std::unique_ptr<PtyLine> line_;
};

// Back to back, as a download goes: each answered without waiting for a silence.
TEST_F(NodePty, BurstOfRecordsAnsweredAtOnceAndWhole) {
  std::vector<Bytes> sent;
  for (size_t i = 0; i < 300; ++i) {
    const Bytes body = record_of(2 + i % 40, static_cast<uint8_t>(i));
    sent.push_back(body);
    expect_acknowledged(body, as_sent(body), std::chrono::milliseconds(0), PROMPT);
    if (HasFatalFailure()) break;
  }
  node_->stop();
  EXPECT_EQ(node_->records(), sent) << node_->log();
  EXPECT_EQ(node_->summary("duplicates"), 0) << node_->log();
  EXPECT_TRUE(node_->lines("note unit cut short").empty()) << node_->log();
}

// How the two writes of one record can reach the node, and the one-byte record that has no
// second write.
TEST_F(NodePty, RecordEndsWithItsSecondPiece) {
  struct Case {
    const char* name;
    Bytes body;
    std::vector<Bytes> writes;
    std::chrono::milliseconds pause;
    std::chrono::milliseconds limit;
  };
  const Bytes five = record_of(5, 1);
  const Bytes nine = record_of(9, 2);
  const Bytes thirty = record_of(30, 3);
  const Case cases[] = {
      // The rest long after the first byte, though well inside the lone byte's wait.
      {"rest late", five, as_sent(five), std::chrono::milliseconds(GAP_MS / 2), PROMPT},
      // A node that reads late finds both writes in one packet.
      {"one write", nine, {nine}, std::chrono::milliseconds(0), PROMPT},
      {"long rest", thirty, as_sent(thirty), std::chrono::milliseconds(5), PROMPT},
      // Nothing follows: only the silence ends it.
      {"one byte",
       {0x5A},
       {{0x5A}},
       std::chrono::milliseconds(0),
       std::chrono::milliseconds(2 * GAP_MS + 2000)},
  };
  std::vector<Bytes> sent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.push_back(c.body);
    expect_acknowledged(c.body, c.writes, c.pause, c.limit);
  }
  node_->stop();
  EXPECT_EQ(node_->records(), sent) << node_->log();
  EXPECT_TRUE(node_->lines("note unit cut short").empty()) << node_->log();
}

// The one-byte record is answered only after the silence, not at once.
TEST_F(NodePty, LoneByteWaitsForTheSilence) {
  const auto started = Clock::now();
  line_->send({{0x5A}});
  const Bytes ack = line_->receive(bootnode::record_class(1).extra + 1,
                                   std::chrono::milliseconds(2 * GAP_MS + 2000));
  EXPECT_FALSE(ack.empty());
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(2 * GAP_MS));
}

}  // namespace
}  // namespace e2e
