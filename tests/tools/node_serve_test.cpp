// The node process on its transports: how it ends on a signal, when its log lines reach the
// file, and how long a frame cut short waits for its rest. These run the real executable and
// wait on real time-outs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootnode/image_text.h"
#include "bootnode/node_codec.h"

namespace bootnode {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t NO_ADDRESS = 0xFFFFFF00;
const Bytes kRecord = {0x01, 0x02, 0x03, 0x04, 0x05};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One bootnode process with its ready and log files in a directory of its own.
class NodeRun {
 public:
  explicit NodeRun(std::vector<std::string> args) {
    char pattern[] = "/tmp/bootnode-serve-XXXXXX";
    dir_ = mkdtemp(pattern);
    args.insert(args.begin(), BOOTNODE_EXE);
    args.insert(args.end(), {"--ready-file", (dir_ / "ready").string(), "--log", log_path()});
    pid_ = fork();
    if (pid_ == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~NodeRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // The ready line, or "" when the node did not come up within a few seconds.
  std::string ready() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!fs::exists(dir_ / "ready")) {
      if (Clock::now() >= deadline || waitpid(pid_, nullptr, WNOHANG) != 0) return "";
      std::this_thread::sleep_for(milliseconds(2));
    }
    return read_text(dir_ / "ready");
  }
  uint16_t port() {
    return static_cast<uint16_t>(std::stoi(ready().substr(ready().rfind(':') + 1)));
  }

  std::string log_path() const { return (dir_ / "log").string(); }
  std::string log() const { return read_text(log_path()); }

  // Waits until the log holds `part`; false after `limit`.
  bool wait_log(const std::string& part, milliseconds limit = milliseconds(3000)) const {
    const auto deadline = Clock::now() + limit;
    while (!contains(log(), part)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  // Sends SIGTERM; the exit status, or -1 when the node is still running after `limit`.
  int stop(milliseconds limit) {
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(milliseconds(1));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int connect_to(uint16_t port, int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_bytes(int fd, const Bytes& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The bytes that arrive within `limit` of the first one, after waiting up to `limit` for it.
Bytes receive(int fd, milliseconds limit) {
  Bytes got;
  pollfd pfd = {fd, POLLIN, 0};
  while (poll(&pfd, 1, static_cast<int>(got.empty() ? limit.count() : 20)) == 1) {
    uint8_t buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

// How the node is reached, and what is on the line when the signal comes.
enum class Line { none, idle, unit_pending, after_reconnect };

struct StopCase {
  const char* name;
  std::vector<std::string> args;
  Line line;
  bool datagram = false;
  bool node_connects = false;  // --tcp-connect to a listener of the test
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class NodeStop : public ::testing::TestWithParam<StopCase> {};

// Whatever the node is blocked in, a signal ends it at once, with exit status 0 and the
// summary after every line of the run.
TEST_P(NodeStop, SignalEndsTheNodeWithItsSummary) {
  const StopCase& c = GetParam();
  std::vector<std::string> args = c.args;
  int listener = -1;
  if (c.node_connects) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    args.insert(args.end(),
                {"--tcp-connect", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))});
  }
  NodeRun node(args);
  ASSERT_NE(node.ready(), "") << node.log();
  int fd = -1;
  if (c.node_connects) {
    fd = accept(listener, nullptr, nullptr);
  } else if (c.line != Line::none) {
    fd = connect_to(node.port(), c.datagram ? SOCK_DGRAM : SOCK_STREAM);
    if (c.line == Line::after_reconnect) {
      send_bytes(fd, kRecord);
      EXPECT_FALSE(receive(fd, milliseconds(2000)).empty());
      close(fd);
      ASSERT_TRUE(node.wait_log("note connection closed")) << node.log();
      fd = connect_to(node.port(), SOCK_STREAM);
    }
  }
  if (c.line != Line::none) {
    ASSERT_GE(fd, 0);
    send_bytes(fd, kRecord);
    EXPECT_FALSE(receive(fd, milliseconds(2000)).empty()) << node.log();
  }
  if (c.line == Line::unit_pending) {
    // The first two bytes of a command frame: the node waits for the rest (--gap 10000).
    const Bytes frame = encode_command(NO_ADDRESS, 0x37, {0x01});
    ASSERT_EQ(classify_unit(frame.data(), 2), UnitShape::need_more);
    send_bytes(fd, Bytes(frame.begin(), frame.begin() + 2));
    std::this_thread::sleep_for(milliseconds(20));
  }

  const auto asked = Clock::now();
  EXPECT_EQ(node.stop(milliseconds(2000)), 0) << node.log();
  EXPECT_LT(Clock::now() - asked, milliseconds(500));
  const std::string log = node.log();
  if (c.line != Line::none) {
    EXPECT_TRUE(contains(log, " 01 02 03 04 05\n")) << log;
  }
  const int replies = c.line == Line::none ? 0 : c.line == Line::after_reconnect ? 2 : 1;
  EXPECT_TRUE(contains(log, " replies=" + std::to_string(replies) + " ")) << log;
  EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1, 8), "summary ") << log;
  // The link was open when the signal came: nothing may say it ended.
  EXPECT_FALSE(contains(log, "end of the link")) << log;
  EXPECT_EQ(contains(log, "connection closed"), c.line == Line::after_reconnect) << log;
  if (fd >= 0) close(fd);
  if (listener >= 0) close(listener);
}

const StopCase kStopCases[] = {
    {"ListenerAwaitingAConnection", {"--tcp-listen", "0"}, Line::none},
    {"IdleConnection", {"--tcp-listen", "0"}, Line::idle},
    {"UnitCutShort", {"--tcp-listen", "0", "--gap", "10000"}, Line::unit_pending},
    {"SecondConnection", {"--tcp-listen", "0"}, Line::after_reconnect},
    {"NodeConnected", {}, Line::idle, false, true},
    {"Datagrams", {"--udp", "0"}, Line::idle, true},
    {"Pty", {"--pty"}, Line::none},
};

INSTANTIATE_TEST_SUITE_P(Transports, NodeStop, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A signal that comes while the node takes a connection in (its reader not started yet, or
// just started) still ends it: the stop is a state, not an event that can be missed.
TEST(NodeStopRace, SignalAsTheConnectionOpens) {
  for (int round = 0; round < 20; ++round) {
    NodeRun node({"--tcp-listen", "0"});
    ASSERT_NE(node.ready(), "");
    const int fd = connect_to(node.port(), SOCK_STREAM);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
    ASSERT_EQ(node.stop(milliseconds(2000)), 0) << "round " << round << "\n" << node.log();
    EXPECT_TRUE(contains(node.log(), "\nsummary ")) << node.log();
    EXPECT_FALSE(contains(node.log(), "connection closed")) << node.log();
    close(fd);
  }
}

// The lines of a unit reach the log once the line falls quiet, while the link stays open:
// a test that follows the log must not wait for the next unit or the end.
TEST(NodeLog, LinesArriveWhenTheLineFallsQuiet) {
  for (const bool datagram : {false, true}) {
    SCOPED_TRACE(datagram ? "udp" : "tcp");
    NodeRun node({datagram ? "--udp" : "--tcp-listen", "0"});
    ASSERT_NE(node.ready(), "");
    const int fd = connect_to(node.port(), datagram ? SOCK_DGRAM : SOCK_STREAM);
    ASSERT_GE(fd, 0);
    if (!datagram) {
      ASSERT_TRUE(node.wait_log("note connection from")) << node.log();
    }
    send_bytes(fd, kRecord);
    ASSERT_FALSE(receive(fd, milliseconds(2000)).empty());
    // No next unit comes to write the batch, and the link stays open.
    EXPECT_TRUE(node.wait_log("rec 01 02 03 04 05\n", milliseconds(1000))) << node.log();
    close(fd);
  }
}

// Over TCP a frame cut short waits --gap for its rest. The rest within the gap completes the
// command; without it, the bytes are taken as they stand once the gap has passed, not before.
TEST(NodeGap, FrameCutShortWaitsForItsRest) {
  constexpr int GAP_MS = 150;
  const Bytes frame = encode_command(NO_ADDRESS, 0x37, {0x01});
  ASSERT_EQ(classify_unit(frame.data(), 2), UnitShape::need_more);
  const Bytes head(frame.begin(), frame.begin() + 2);
  NodeRun node({"--tcp-listen", "0", "--gap", std::to_string(GAP_MS)});
  ASSERT_NE(node.ready(), "");
  const int fd = connect_to(node.port(), SOCK_STREAM);
  ASSERT_GE(fd, 0);

  send_bytes(fd, head);
  EXPECT_TRUE(receive(fd, milliseconds(GAP_MS / 3)).empty()) << "answered before the rest came";
  send_bytes(fd, Bytes(frame.begin() + 2, frame.end()));
  EXPECT_FALSE(receive(fd, milliseconds(2000)).empty());
  EXPECT_TRUE(node.wait_log("cmd identify")) << node.log();

  const std::string line = "rec " + hex_bytes(head) + "\n";
  // Once right after a record, with its log line still held, and once with the log written.
  for (const bool log_held : {true, false}) {
    SCOPED_TRACE(log_held ? "log held" : "log written");
    send_bytes(fd, kRecord);
    uint8_t reply[64];
    ASSERT_GT(recv(fd, reply, sizeof reply, 0), 0);
    if (!log_held) {
      ASSERT_TRUE(node.wait_log(line + "rec 01 02 03 04 05\n")) << node.log();
    }
    const auto sent = Clock::now();
    send_bytes(fd, head);
    pollfd pfd = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 3000), 1) << node.log();
    const auto waited = Clock::now() - sent;
    EXPECT_GE(waited, milliseconds(GAP_MS));
    EXPECT_LT(waited, milliseconds(GAP_MS + 500));
    EXPECT_FALSE(receive(fd, milliseconds(0)).empty());
  }
  EXPECT_TRUE(node.wait_log("rec 01 02 03 04 05\n" + line + "rec 01 02 03 04 05\n" + line))
      << node.log();
  close(fd);
}

// At least `want` bytes, or what came within `limit`.
Bytes receive_at_least(int fd, size_t want, milliseconds limit) {
  Bytes got;
  const auto deadline = Clock::now() + limit;
  pollfd pfd = {fd, POLLIN, 0};
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) != 1) break;
    uint8_t buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

// A late first reply keeps the node busy while the tool's resend and its next record arrive
// (all sent at once, far inside the 2 s). Losing them, the node answers once; buffering
// them, it answers each in turn after the late reply, and never before its time.
TEST(NodeBusy, LateReplyAndWhatArrivesMeanwhile) {
  constexpr int LATE_MS = 2000;
  const Bytes next = {0x0A, 0x0B};  // a reply of 6 bytes, after the 5 of kRecord
  for (const char* policy : {"lose", "buffer"}) {
    SCOPED_TRACE(policy);
    const bool buffer = std::string(policy) == "buffer";
    NodeRun node({"--tcp-listen", "0", "--late-reply", "1", "--late-ms", std::to_string(LATE_MS),
                  "--busy", policy});
    ASSERT_NE(node.ready(), "");
    const int fd = connect_to(node.port(), SOCK_STREAM);
    ASSERT_GE(fd, 0);
    const auto sent = Clock::now();
    send_bytes(fd, kRecord);
    ASSERT_TRUE(node.wait_log("rec 01 02 03 04 05\n")) << node.log();
    send_bytes(fd, kRecord);
    ASSERT_TRUE(node.wait_log("busy the same unit again")) << node.log();
    send_bytes(fd, next);
    const Bytes replies = receive_at_least(fd, buffer ? 5 + 5 + 6 : 5, milliseconds(10000));
    EXPECT_GE(Clock::now() - sent, milliseconds(LATE_MS));
    EXPECT_EQ(replies.size(), buffer ? 16u : 5u);
    EXPECT_EQ(node.stop(milliseconds(2000)), 0);
    const std::string log = node.log();
    const std::string kept = buffer ? "kept: " : "lost: ";
    EXPECT_TRUE(contains(log, "note reply 1 late by 2000 ms\nbusy the same unit again, " + kept +
                                  "01 02 03 04 05\nerror another unit while busy, " + kept +
                                  "0A 0B\n" +
                                  (buffer ? "dup 01 02 03 04 05\nrec 0A 0B\n" : "summary ")))
        << log;
    EXPECT_TRUE(contains(log, buffer ? " replies=3 " : " replies=1 ")) << log;
    EXPECT_TRUE(contains(log, " late=1 overlaps=2 clashes=1 ")) << log;
    close(fd);
  }
}

// A gateway restart after the first record: the connection ends (closed, or reset), the
// node takes a new one on the same port, and it is the same node: the record sent again is
// a repeat.
TEST(NodeRestart, ConnectionEndsAndTheSameNodeIsReachedAgain) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    std::vector<std::string> args = {"--tcp-listen", "0", "--once", "--restart-after", "1"};
    if (reset) args.push_back("--restart-reset");
    NodeRun node(args);
    ASSERT_NE(node.ready(), "");
    int fd = connect_to(node.port(), SOCK_STREAM);
    ASSERT_GE(fd, 0);
    send_bytes(fd, kRecord);
    EXPECT_EQ(receive_at_least(fd, 5, milliseconds(2000)).size(), 5u);
    uint8_t byte;
    errno = 0;
    const ssize_t end = recv(fd, &byte, 1, 0);  // blocks until the connection ends
    EXPECT_EQ(end, reset ? -1 : 0);
    EXPECT_EQ(errno, reset ? ECONNRESET : 0);
    close(fd);
    // Refused while the gateway is down: try again until it is back.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((fd = connect_to(node.port(), SOCK_STREAM)) < 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    ASSERT_GE(fd, 0);
    send_bytes(fd, kRecord);
    EXPECT_EQ(receive_at_least(fd, 5, milliseconds(2000)).size(), 5u);
    close(fd);
    EXPECT_TRUE(node.wait_log("\nsummary ")) << "--once ends with the connection after the restart";
    const std::string log = node.log();
    EXPECT_TRUE(contains(log,
                         "rec 01 02 03 04 05\nnote gateway restart after record 1, down for "
                         "300 ms" +
                             std::string(reset ? ", connection reset" : "") + "\n"))
        << log;
    EXPECT_TRUE(contains(log, "\ndup 01 02 03 04 05\n")) << log;
  }
}

// A babbling node keeps bytes coming whether or not anybody reads them, and still ends at
// once on a signal.
TEST(NodeBabble, TalksWithoutEndAndStillStops) {
  for (const bool pty : {false, true}) {
    SCOPED_TRACE(pty ? "pty" : "tcp");
    // On the pty from the start; over TCP after answering one record.
    NodeRun node(pty ? std::vector<std::string>{"--pty", "--babble-after", "0"}
                     : std::vector<std::string>{"--tcp-listen", "0", "--babble-after", "1"});
    const std::string ready = node.ready();
    ASSERT_NE(ready, "");
    int fd;
    if (pty) {
      fd = open(ready.substr(4).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
      fd = connect_to(node.port(), SOCK_STREAM);
      send_bytes(fd, kRecord);
      // The acknowledgement, and the talk may follow at once.
      ASSERT_GE(receive_at_least(fd, 5, milliseconds(2000)).size(), 5u);
    }
    ASSERT_GE(fd, 0);
    EXPECT_GE(receive_at_least(fd, 2000, milliseconds(10000)).size(), 2000u) << node.log();
    // Nobody reads for a while: the pty's buffer fills up, and the node must not block on it.
    if (pty) std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(node.stop(milliseconds(2000)), 0);
    const std::string log = node.log();
    EXPECT_TRUE(contains(log, "note babbling from here on\n")) << log;
    EXPECT_FALSE(contains(log, " babbled=0\n")) << log;
    close(fd);
  }
}

}  // namespace
}  // namespace bootnode
