// A built boot tailored with objcopy, as a user would: title, built-in options and image
// are sections of the executable. Runs the real binary with no console input.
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

#include "app/build_year.h"
#include "app/version.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const std::string DEFAULT_TITLE = "PIC18 Boot Loader. REV1";
const std::string USAGE =
    "Invoke:\nboot <-COMNUM> <-nNADDR> <-pPSW> <-fFAMILY> <-verbose> <bootfile>\n";
// Nothing listens on TCP port 1 of the loopback: the connect is refused at once.
const std::string REFUSED_PORT = "127.0.0.1:1t";
const std::string REFUSED = "Connect...Connection refused\nCan't Open COM127.0.0.1:1t\n";

std::string title_line(const std::string& title) {
  std::string years = "2026-" + std::to_string(BOOT_BUILD_YEAR);
  return title + " - boot " BOOT_VERSION " (c) the boot authors " + years + "\n";
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  std::string output;
  int status = -1;  // exit status; -1 when killed or not started
  bool timed_out = false;
};

// Starts `exe` with `args`, standard input from /dev/null, standard output in a pipe
// (or to /dev/null without `out_fd`).
pid_t spawn(const std::string& exe, const std::vector<std::string>& args, int* out_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(out_fd != nullptr ? fds[1] : null_fd, 1);
    std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0 || out_fd == nullptr) {
    close(fds[0]);
    return pid < 0 ? -1 : pid;
  }
  *out_fd = fds[0];
  return pid;
}

// Runs to the end, or kills the run after `limit`.
Outcome run(const std::string& exe, const std::vector<std::string>& args,
            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Outcome outcome;
  int fd = -1;
  const pid_t pid = spawn(exe, args, &fd);
  if (pid < 0) return outcome;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      outcome.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!outcome.timed_out && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  return outcome;
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// A loopback UDP port that nothing uses at the moment.
int free_udp_port() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

class TailorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (shell("objcopy --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "objcopy not found";
    std::string templ = (fs::temp_directory_path() / "boot_tailor_XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    exe_ = dir_ / "boot";
    fs::copy_file(BOOT_EXE, exe_);
    // Whatever the build embedded, start from a binary that carries none of them.
    ASSERT_EQ(objcopy("--remove-section TITLE --remove-section CMDLINE --remove-section "
                      "BOOTFILE"),
              0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  int objcopy(const std::string& arguments) {
    return shell("objcopy " + arguments + " " + quoted(exe_));
  }
  // Adds (or with `how` "update", replaces) one section with the given content.
  void section(const std::string& name, const std::string& content,
               const std::string& how = "add") {
    const fs::path file = dir_ / ("section_" + name);
    write_file(file, content);
    ASSERT_EQ(objcopy("--" + how + "-section " + name + "=" + quoted(file)), 0) << name;
  }
  Outcome run_boot(const std::vector<std::string>& args) { return run(exe_.string(), args); }

  fs::path dir_;
  fs::path exe_;
};

TEST_F(TailorTest, UntailoredBinaryUsesTheDefaults) {
  const Outcome o = run_boot({"-" + REFUSED_PORT});
  EXPECT_EQ(o.output, title_line(DEFAULT_TITLE) + REFUSED);
  EXPECT_EQ(o.status, 1);
}

TEST_F(TailorTest, TitleSectionReplacesTheTitle) {
  section("TITLE", "Node 7 Loader");
  Outcome o = run_boot({"-" + REFUSED_PORT});
  EXPECT_EQ(o.output, title_line("Node 7 Loader") + REFUSED);
  EXPECT_EQ(o.status, 1);

  section("TITLE", std::string("Pump Loader\0junk", 16), "update");
  o = run_boot({"-" + REFUSED_PORT});
  EXPECT_EQ(o.output, title_line("Pump Loader") + REFUSED);

  ASSERT_EQ(objcopy("--remove-section TITLE"), 0);
  o = run_boot({"-" + REFUSED_PORT});
  EXPECT_EQ(o.output, title_line(DEFAULT_TITLE) + REFUSED);
}

TEST_F(TailorTest, BadBuiltInOptionPrintsOnlyTheTitle) {
  section("CMDLINE", "-v -X");
  const Outcome o = run_boot({"-" + REFUSED_PORT});
  EXPECT_EQ(o.output, title_line(DEFAULT_TITLE));
  EXPECT_EQ(o.status, 1);
}

TEST_F(TailorTest, BuiltInOptionsRunWithoutArguments) {
  section("CMDLINE", "  -" + REFUSED_PORT + "   -v\n");
  const Outcome o = run_boot({});
  EXPECT_EQ(o.output, title_line(DEFAULT_TITLE) + REFUSED);
  EXPECT_EQ(o.status, 1);
}

TEST_F(TailorTest, CommandLineOverridesBuiltInOptions) {
  section("CMDLINE", "-" + REFUSED_PORT + " -v");
  Outcome o = run_boot({"-127.0.0.1:2t"});
  EXPECT_EQ(o.output, title_line(DEFAULT_TITLE) +
                          "Connect...Connection refused\nCan't Open COM127.0.0.1:2t\n");
  EXPECT_EQ(o.status, 1);

  o = run_boot({"-Q"});
  EXPECT_EQ(o.output, title_line(DEFAULT_TITLE) + USAGE);
  EXPECT_EQ(o.status, 1);
}

// A UDP link opens without a peer, so these runs get as far as the image.
TEST_F(TailorTest, ImageSourceFailuresAfterTheLinkIsOpen) {
  const int port = free_udp_port();
  ASSERT_GT(port, 0);
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  const std::string opened = "Connect..." + endpoint + "\n";

  Outcome o = run_boot({"-" + endpoint});
  EXPECT_EQ(o.output, title_line(DEFAULT_TITLE) + opened + "Can't Load Source\n")
      << "no built-in image";
  EXPECT_EQ(o.status, 1);

  // A record that claims more bytes than the image holds is refused before any send.
  section("BOOTFILE", std::string("\xA0\x80\x40", 3));
  o = run_boot({"-" + endpoint});
  EXPECT_EQ(o.output, title_line(DEFAULT_TITLE) + opened + "Can't Load Source\n");
  EXPECT_EQ(o.status, 1);

  // A named file that is missing is never replaced by the built-in image.
  section("BOOTFILE", std::string("\x80\x55", 2), "update");
  o = run_boot({"-" + endpoint, (dir_ / "missing.bin").string()});
  EXPECT_EQ(o.output, title_line(DEFAULT_TITLE) + opened + "Can't Load Source\n");
  EXPECT_EQ(o.status, 1);
}

// The simulated node on a loopback TCP port, for the whole run of a tailored binary.
class Node {
 public:
  explicit Node(const fs::path& dir) : ready_(dir / "node_ready"), log_(dir / "node_log") {
    int fd = -1;
    pid_ = spawn(
        BOOTNODE_EXE,
        {"--tcp-listen", "0", "--once", "--ready-file", ready_.string(), "--log", log_.string()},
        &fd);
    if (pid_ > 0) close(fd);
  }
  ~Node() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The port from the ready line "listening on 127.0.0.1:PORT"; 0 when it never came.
  int wait_port() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      const std::string line = read_file(ready_);
      const auto colon = line.rfind(':');
      if (line.find("listening") != std::string::npos && colon != std::string::npos)
        return std::atoi(line.c_str() + colon + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  // The whole log: with --once the node ends when boot hangs up, and only then is every
  // line of the run written.
  std::string log() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (pid_ > 0 && Clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_)
        pid_ = -1;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(log_);
  }

 private:
  fs::path ready_, log_;
  pid_t pid_ = -1;
};

TEST_F(TailorTest, TailoredBinaryDownloadsItsBuiltInImage) {
  if (std::string(BOOTNODE_EXE).empty()) GTEST_SKIP() << "no simulated node in this build";
  Node node(dir_);
  const int port = node.wait_port();
  ASSERT_GT(port, 0) << "simulated node did not start";
  const std::string endpoint = "127.0.0.1:" + std::to_string(port) + "t";
  section("TITLE", "Line 3 Loader");
  section("CMDLINE", "-" + endpoint + " -v");
  // Two records in stored (bit-reversed) form: 01 02 03 04 05, then 88.
  section("BOOTFILE", std::string("\xA0\x80\x40\xC0\x20\xA0\x80\x11", 8));
  const Outcome o = run(exe_.string(), {}, std::chrono::seconds(15));
  EXPECT_FALSE(o.timed_out) << "the download never completed";
  EXPECT_EQ(o.output, title_line("Line 3 Loader") + "Connect..." + endpoint +
                          "\nDownload Memory...0001\b\b\b\b0002\b\b\b\bOk  \n"
                          "Transaction: all=2, err=0\n");
  EXPECT_EQ(o.status, 0);
  const std::string log = node.log();
  EXPECT_NE(log.find("rec 01 02 03 04 05"), std::string::npos) << log;
  EXPECT_NE(log.find("rec 88"), std::string::npos) << log;
}

}  // namespace
