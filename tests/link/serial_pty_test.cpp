// The Linux serial port on a real pty pair: settings, bytes both ways, time-outs, the
// exclusive open, and a port that hangs up. (No test here opens a real serial port.)
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/console.h"
#include "link/link.h"
#include "link/serial.h"
#include "link/serial_device.h"
#include "link/serial_posix.h"
#include "support/key_pipe.h"

namespace {

using Bytes = std::vector<uint8_t>;

int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A pty pair: the tool opens the slave by its path, the test plays the line at the master.
// The test keeps its own descriptor of the slave (opened before the tool's exclusive open)
// to look at the settings in force.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      ADD_FAILURE() << "no pty: " << std::strerror(errno);
      return;
    }
    path_ = ptsname(master_);
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    hang_up();
  }

  const char* path() const { return path_.c_str(); }

  void send(const Bytes& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Up to `count` bytes the tool put on the line, waiting at most `wait_ms` for them.
  Bytes receive(size_t count, int wait_ms = 1000) {
    Bytes got;
    auto start = std::chrono::steady_clock::now();
    while (got.size() < count) {
      int left = wait_ms - static_cast<int>(ms_since(start));
      struct pollfd p = {master_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      uint8_t buf[4096];
      ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  struct termios2 settings() const {
    struct termios2 t {};
    EXPECT_EQ(ioctl(slave_, TCGETS2, &t), 0) << std::strerror(errno);
    return t;
  }

  void hang_up() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

class SerialPty : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_reset();
    console_reset();
    keys = std::make_unique<KeyPipe>();
  }
  void TearDown() override {
    keys.reset();
    serial_reset();
    console_reset();
  }

  void open_port() { ASSERT_TRUE(com_configure_path(pty.path())); }

  void capture() { testing::internal::CaptureStdout(); }
  std::string printed() { return testing::internal::GetCapturedStdout(); }

  Pty pty;
  std::unique_ptr<KeyPipe> keys;
};

// A pty takes 28800 baud exactly (BOTHER) and keeps CMSPAR and PARODD; only PARENB is
// cleared, since a pty has no line to put a parity bit on.
TEST_F(SerialPty, KeepsTheExactRateAndStickParity) {
  open_port();
  struct termios2 t = pty.settings();
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
  EXPECT_EQ(t.c_ospeed, 28800u);
  EXPECT_EQ(t.c_ispeed, 28800u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_NE(t.c_cflag & CMSPAR, 0u);
  EXPECT_EQ(t.c_cflag & PARODD, 0u) << "space parity";
  EXPECT_EQ(t.c_cflag & PARENB, 0u) << "a pty clears PARENB whatever is asked";
  EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(INPCK | PARMRK));
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);

  ASSERT_TRUE(com_mark_parity());
  t = pty.settings();
  EXPECT_EQ(t.c_cflag & (CMSPAR | PARODD), static_cast<tcflag_t>(CMSPAR | PARODD));
  ASSERT_TRUE(com_space_parity());
  t = pty.settings();
  EXPECT_EQ(t.c_cflag & (CMSPAR | PARODD), static_cast<tcflag_t>(CMSPAR));
  EXPECT_EQ(t.c_ospeed, 28800u);
}

TEST_F(SerialPty, BytesGoBothWaysUnchanged) {
  open_port();
  const Bytes out = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF, 0x0A, 0x0D, 0x11, 0x13};
  ASSERT_TRUE(com_write(out.data(), static_cast<uint32_t>(out.size())));
  EXPECT_EQ(pty.receive(out.size()), out);

  // 0xFF doubles under PARMRK on the way in and must come back single.
  const Bytes in = {0x10, 0xFF, 0x00, 0x41, 0xFF, 0xFF, 0x0D, 0x03, 0x1C};
  pty.send(in);
  Bytes got;
  for (size_t i = 0; i < in.size(); ++i) {
    uint8_t byte = 0;
    ASSERT_EQ(com_read_byte(&byte), 0u) << i;
    got.push_back(byte);
  }
  EXPECT_EQ(got, in);
}

TEST_F(SerialPty, SilentLineGivesNoByteAfter100ms) {
  open_port();
  uint8_t byte;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(com_read_byte(&byte), COM_NO_BYTE);
  int64_t waited = ms_since(start);
  EXPECT_GE(waited, 100);
  EXPECT_LT(waited, 400);
}

TEST_F(SerialPty, ByteAlreadyThereComesAtOnce) {
  open_port();
  pty.send({0x42});
  uint8_t byte = 0;
  // The first read may have to wait for the pty to pass the byte on; the second must not.
  ASSERT_EQ(com_read_byte(&byte), 0u);
  pty.send({0x43, 0x44});
  ASSERT_EQ(com_read_byte(&byte), 0u);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(com_read_byte(&byte), 0u);
  EXPECT_EQ(byte, 0x44);
  EXPECT_LT(ms_since(start), 50);
}

TEST_F(SerialPty, SendPutsTheWholeFrameOnTheLine) {
  open_port();
  link_set_transport(&serial_transport());
  const Bytes frame = {0xA5, 0x01, 0x02, 0x03, 0xFF};
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(link_send(frame.data(), static_cast<uint32_t>(frame.size())));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count(),
            1000 + 381);
  EXPECT_EQ(pty.receive(frame.size()), frame);
  EXPECT_EQ(pty.settings().c_cflag & PARODD, 0u) << "back under space parity";
  link_reset();
}

TEST_F(SerialPty, PurgeDiscardsWhatCameIn) {
  open_port();
  pty.send({0x01, 0x02, 0x03});
  uint8_t byte;
  ASSERT_EQ(com_read_byte(&byte), 0u);  // the bytes have reached the port
  ASSERT_TRUE(com_purge());
  EXPECT_EQ(com_read_byte(&byte), COM_NO_BYTE);
  pty.send({0x04});
  EXPECT_EQ(com_read_byte(&byte), 0u);
  EXPECT_EQ(byte, 0x04);
}

TEST_F(SerialPty, SecondOpenerIsRefused) {
  open_port();
  std::unique_ptr<SerialDevice> other = serial_posix_device();
  errno = 0;
  EXPECT_FALSE(other->open(pty.path()));
  EXPECT_EQ(errno, EBUSY);
  // Once the port is let go, it can be had.
  serial_reset();
  EXPECT_TRUE(other->open(pty.path()));
  other->close();
}

// Without root, TIOCEXCL refuses every later open while the tty stays open elsewhere (here
// the test's own descriptor, as a simulator holding the line would): the port must let go
// of it when it closes, or its own reopen fails.
TEST_F(SerialPty, ReopenWorksWithoutRootWhileTheLineIsHeldElsewhere) {
  EXPECT_EXIT(
      {
        if (getuid() == 0 && setuid(65534) != 0) std::exit(2);
        Pty line;
        KeyPipe keys;
        keys.press();  // a refused reopen ends at once instead of retrying
        if (!com_configure_path(line.path())) std::exit(3);
        serial_reset();
        std::exit(com_configure_path(line.path()) ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(SerialPty, OpenFailureNamesThePathAndEndsAtAKey) {
  struct Case {
    const char* path;
    int error;
  };
  const Case cases[] = {
      {"/nonexistent-dir/ttyUSB0", ENOENT}, {"/dev/null", ENOTTY},  // not a terminal
  };
  for (const Case& c : cases) {
    keys = nullptr;  // hands the key source back to stdin
    console_reset();
    keys = std::make_unique<KeyPipe>();
    keys->press();
    capture();
    EXPECT_FALSE(com_configure_path(c.path));
    EXPECT_EQ(printed(), std::string("Error ") + c.path + " " + std::strerror(c.error) + "\n");
  }
}

TEST_F(SerialPty, BusyPortIsRetriedUntilAKey) {
  std::unique_ptr<SerialDevice> holder = serial_posix_device();
  ASSERT_TRUE(holder->open(pty.path()));
  std::thread presser([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    keys->press();
  });
  capture();
  auto start = std::chrono::steady_clock::now();
  bool opened = com_configure_path(pty.path());
  int64_t waited = ms_since(start);
  presser.join();
  EXPECT_FALSE(opened);
  EXPECT_EQ(printed(), std::string("Error ") + pty.path() + " " + std::strerror(EBUSY) + "\n");
  EXPECT_GE(waited, 300);
}

TEST_F(SerialPty, WriteThatCannotFinishIn100msFailsQuietly) {
  open_port();
  Bytes big(256 * 1024, 0x55);  // more than a pty holds while nobody reads
  capture();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(com_write(big.data(), static_cast<uint32_t>(big.size())));
  int64_t waited = ms_since(start);
  EXPECT_EQ(printed(), "");
  EXPECT_GE(waited, 100);
  EXPECT_LT(waited, 1000);

  // The port stayed open: once the line is read, the next byte goes.
  while (!pty.receive(64 * 1024, 50).empty()) {
  }
  ASSERT_TRUE(com_write_byte(0x7E));
  EXPECT_EQ(pty.receive(1), Bytes{0x7E});
}

// The master going away is a port failure: reported, then reopened; the pty is gone for
// good, so with a key waiting the reopen is abandoned and the process ends.
TEST_F(SerialPty, HangUpReportsAndEndsWhenTheReopenIsAbandoned) {
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        Pty line;
        if (!com_configure_path(line.path())) std::exit(3);
        keys->press();
        line.hang_up();
        uint8_t byte;
        com_read_byte(&byte);
        std::exit(0);
      },
      testing::ExitedWithCode(1),
      "\nError /dev/pts/[0-9]+ Input/output error\nError /dev/pts/[0-9]+ No such file or "
      "directory\n");
}

// The bounded wait behind the drain, on a call that blocks for ever (a read of an empty
// pipe stands in for the drain of a wedged adapter): the time-out or a key ends it.
TEST(RunInterruptible, ATimeOutOrAKeyEndsABlockedCall) {
  struct Case {
    const char* name;
    bool data;  // the call has something to return at once
    bool key;
    uint32_t timeout_us;
    bool result;
    int error;
  };
  const Case cases[] = {
      {"call returns", true, false, 60000000, true, 0},
      {"time-out", false, false, 300000, false, ETIME},
      {"key press", false, true, 60000000, false, EINTR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    if (c.data) {
      ASSERT_EQ(write(fds[1], "x", 1), 1);
    }
    KeyPipe keys;
    if (c.key) keys.press();
    const int in = fds[0];
    const auto start = std::chrono::steady_clock::now();
    char byte = 0;
    const bool result =
        run_interruptible([in, &byte] { return read(in, &byte, 1) == 1 ? 0 : -1; }, c.timeout_us);
    const int error = errno;
    const int64_t took = ms_since(start);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(result, c.result);
    if (!c.result) {
      EXPECT_EQ(error, c.error);
    }
    if (c.error == ETIME) {
      EXPECT_GE(took, 300);
    }
    // Generous: a loaded host may be slow to run us, but a blocked call never ends alone.
    EXPECT_LT(took, 20000);
  }
}

}  // namespace
