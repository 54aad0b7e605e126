// The serial port's rules over a recording device: open retries and restarts, the recovery
// rule, the ninth-bit send with its waits, and the line-error flags of a read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link/console.h"
#include "link/link.h"
#include "link/serial.h"
#include "link/serial_device.h"
#include "support/fake_serial_device.h"
#include "support/key_pipe.h"
#include "support/system_error.h"

namespace {

using Call = FakeSerialDevice::Call;

// Reads the monotonic clock in nanoseconds, so a test can subtract it from the at_ns stamps the
// fake device puts on each recorded call, or time a call itself.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every report the port prints ends with this system text for the error code, so expected output
// is built from it rather than from fixed strings.
std::string text(int error) {
  return system_error_text(error);
}

// Expected traces name ports by their Linux paths; this system's own path replaces them.
std::string port_paths(const std::string& trace) {
  // Expected traces use zero-based ttyS names, so "/dev/ttyS2" stands for port 3 and becomes
  // serial_port_path(3); "/dev/ttyUSB0" never matches the prefix and is copied unchanged.
  static const std::string linux_port = "/dev/ttyS";
  std::string out;
  size_t at = 0;
  // `at` marks the start of the text not yet copied to `out`; each hit copies the text before it,
  // then the rewritten path.
  for (size_t hit; (hit = trace.find(linux_port, at)) != std::string::npos;) {
    size_t end = hit + linux_port.size();
    while (end < trace.size() && trace[end] >= '0' && trace[end] <= '9') ++end;
    out.append(trace, at, hit - at);
    const std::string digits = trace.substr(hit + linux_port.size(), end - hit - linux_port.size());
    out += digits.empty() ? linux_port : serial_port_path(std::stoul(digits) + 1);
    at = end;
  }
  // Whatever follows the last hit, or the whole trace when there is none, is appended unchanged.
  return out.append(trace, at, std::string::npos);
}

// Every test drives the port layer through the fake device installed by serial_set_device, and
// through a key pipe that lets a test stop the open loop by "pressing" a key.
class SerialRules : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  // serial_reset and console_reset clear state that lives beyond one test; console_reset also
  // forgets the last reported error, so a repeat in the next test is not suppressed.
  void TearDown() override {
    keys.reset();
    serial_reset();
    console_reset();
  }

  // A fresh port, device, clock and key pipe: for each case of a table.
  void restart() {
    keys.reset();  // an old pipe hands the key source back to stdin as it goes
    serial_reset();
    console_reset();
    dev.clear();
    serial_set_device(&dev);
    keys = std::make_unique<KeyPipe>();  // no key pressed unless a test presses one
  }

  // COM3 open under space parity, with its opening forgotten.
  void open_com3() {
    // Port 3 opens "/dev/ttyS2" with open, apply space and set_timeouts; dropping those calls
    // makes each test's trace start with its own calls.
    ASSERT_TRUE(com_configure(3));
    dev.clear_ops();
  }

  // Each capture() must be matched by printed() before the next capture(), because gtest allows
  // only one stdout capture at a time.
  void capture() { testing::internal::CaptureStdout(); }
  std::string printed() { return testing::internal::GetCapturedStdout(); }

  FakeSerialDevice dev;
  std::unique_ptr<KeyPipe> keys;
};

// ---- configure and open -------------------------------------------------------------

TEST_F(SerialRules, NumbersOutsideOneTo256AreRefusedWithoutOpening) {
  // The two values just outside 1 to 256 and two with the top bit set must all be refused
  // silently, before any device call.
  for (uint32_t number : {0u, 257u, 0x80000000u, 0xFFFFFFFFu}) {
    capture();
    EXPECT_FALSE(com_configure(number)) << number;
    EXPECT_EQ(printed(), "");
    EXPECT_TRUE(dev.ops().empty()) << number << ": " << dev.trace();
  }
}

TEST_F(SerialRules, NumberOpensItsSystemPathUnderSpaceParity) {
  struct Case {
    uint32_t number;
    const char* path;
  };
  // Port N opens ttyS(N-1): 2 opens ttyS1 and 256 opens ttyS255; port_paths turns these into this
  // system's names.
  for (const Case& c : {Case{2, "/dev/ttyS1"}, Case{3, "/dev/ttyS2"}, Case{256, "/dev/ttyS255"}}) {
    restart();
    ASSERT_TRUE(com_configure(c.number));
    EXPECT_EQ(dev.trace(),
              port_paths(std::string("open ") + c.path + " | apply space | set_timeouts"));
    EXPECT_TRUE(dev.is_open());
  }
}

TEST_F(SerialRules, EmptyPathIsRefusedWithoutOpening) {
  EXPECT_FALSE(com_configure_path(""));
  // A null path is refused in the same way as an empty one.
  EXPECT_FALSE(com_configure_path(nullptr));
  EXPECT_TRUE(dev.ops().empty());
}

// Whichever step of an open fails, the attempt is reported, closed, paused and repeated.
TEST_F(SerialRules, FailedOpenStepIsReportedClosedAndRetried) {
  struct Case {
    Call step;
    int error;
    const char* first_attempt;
  };
  // Each case fails one open step once. The trace is the first attempt up to the failing call,
  // then close, a 100 ms pause, and a full second attempt, which succeeds because the failure
  // count is 1.
  const Case cases[] = {
      {Call::open, ENOENT, "open /dev/ttyS2"},
      {Call::apply, EINVAL, "open /dev/ttyS2 | apply space"},
      {Call::set_timeouts, EIO, "open /dev/ttyS2 | apply space | set_timeouts"},
  };
  for (const Case& c : cases) {
    restart();
    dev.fail(c.step, c.error, 1);
    capture();
    ASSERT_TRUE(com_configure(3));
    // Open-loop reports start with "Error", with no leading newline, unlike the recovery reports
    // further down.
    EXPECT_EQ(printed(), "Error COM3 " + text(c.error));
    EXPECT_EQ(dev.trace(),
              port_paths(std::string(c.first_attempt) +
                         " | close | pause 100 | open /dev/ttyS2 | apply space | set_timeouts"));
  }
}

TEST_F(SerialRules, RepeatedFailureIsReportedOnceUntilTheCodeChanges) {
  // Trace: attempts 1 and 2 fail with ENOENT, pause 2 makes attempt 3 fail with EBUSY, pause 3
  // makes attempt 4 fail with ENOENT, and attempt 5 succeeds. The second ENOENT is not printed
  // because the code did not change; the last one is printed.
  dev.fail(Call::open, ENOENT, 2);
  dev.on_pause = [&](size_t n) {
    if (n == 2) dev.fail(Call::open, EBUSY, 1);
    if (n == 3) dev.fail(Call::open, ENOENT, 1);
  };
  capture();
  ASSERT_TRUE(com_configure(3));
  EXPECT_EQ(printed(), "Error COM3 " + text(ENOENT) + "Error COM3 " + text(EBUSY) + "Error COM3 " +
                           text(ENOENT));
  EXPECT_EQ(dev.count(Call::open), 5u);
}

TEST_F(SerialRules, KeyPressEndsTheOpenLoopAfterTheFailedAttempt) {
  // A count of -1 makes every open fail. The key pressed during pause 4 is seen after attempt 5
  // fails, so the loop closes and returns false with no fifth pause.
  dev.fail(Call::open, ENOENT, -1);
  dev.on_pause = [&](size_t n) {
    if (n == 4) keys->press();
  };
  capture();
  EXPECT_FALSE(com_configure(3));
  EXPECT_EQ(printed(), "Error COM3 " + text(ENOENT));
  EXPECT_EQ(dev.count(Call::open), 5u);
  EXPECT_EQ(dev.count(Call::pause), 4u);
  EXPECT_EQ(dev.ops().back().call, Call::close);
}

TEST_F(SerialRules, KeyAlreadyPressedAllowsOneAttempt) {
  // When the key is already down there is a single attempt with no pause. A port opened by path is
  // named by that path in its report.
  keys->press();
  dev.fail(Call::open, ENOENT, -1);
  capture();
  EXPECT_FALSE(com_configure_path("/dev/ttyUSB0"));
  EXPECT_EQ(printed(), "Error /dev/ttyUSB0 " + text(ENOENT));
  EXPECT_EQ(dev.trace(), port_paths("open /dev/ttyUSB0 | close"));
}

TEST_F(SerialRules, KeyDoesNotStopAnOpenThatSucceeds) {
  // The key is only checked after a failed attempt, so a first attempt that succeeds still returns
  // true.
  keys->press();
  EXPECT_TRUE(com_configure(3));
}

// After every 20 failed attempts the port's device is restarted; a found device is told.
TEST_F(SerialRules, EveryTwentyFailuresRestartThePortDevice) {
  struct Case {
    bool found;
    bool by_path;
    const char* reset_path;
    const char* told;
  };
  const Case cases[] = {
      {true, false, "/dev/ttyS2", "Reset COM3\n"},
      {false, false, "/dev/ttyS2", ""},
      {true, true, "/dev/ttyUSB0", "Reset /dev/ttyUSB0\n"},
  };
  for (const Case& c : cases) {
    restart();
    // reset_found is what the fake's reset returns. The "Reset" line is printed only when the
    // reset finds the device, once per restart, hence twice here.
    dev.reset_found = c.found;
    dev.fail(Call::open, ENOENT, -1);
    dev.on_pause = [&](size_t n) {
      // The key pressed at pause 45 ends the loop after attempt 46, so the restarts after pauses
      // 20 and 40 both happen, and ENOENT is reported once.
      if (n == 45) keys->press();
    };
    capture();
    EXPECT_FALSE(c.by_path ? com_configure_path("/dev/ttyUSB0") : com_configure(3));
    std::string name = c.by_path ? "/dev/ttyUSB0" : "COM3";
    EXPECT_EQ(printed(), "Error " + name + " " + text(ENOENT) + c.told + c.told);

    // The restart follows the 20th and the 40th pause.
    std::vector<size_t> pauses_before_reset;
    size_t pauses = 0;
    for (const auto& op : dev.ops()) {
      if (op.call == Call::pause) ++pauses;
      if (op.call == Call::reset) {
        pauses_before_reset.push_back(pauses);
        // The restart gets the numbered port's system path, or the path the port was opened by.
        EXPECT_EQ(op.path, port_paths(c.reset_path));
      }
    }
    EXPECT_EQ(pauses_before_reset, (std::vector<size_t>{20, 40}));
    EXPECT_EQ(dev.count(Call::open), 46u);
  }
}

TEST_F(SerialRules, ResetPortAsksForTheNumbersSystemPath) {
  dev.reset_found = true;
  // com_reset_port passes the number's system path to the device's reset and returns whether that
  // reset found the device.
  EXPECT_TRUE(com_reset_port(256));
  dev.reset_found = false;
  EXPECT_FALSE(com_reset_port(7));
  EXPECT_EQ(dev.trace(), port_paths("reset /dev/ttyS255 | reset /dev/ttyS6"));
}

// ---- the frame send sequence ----------------------------------------------------------

TEST_F(SerialRules, SendMarksTheFirstByteAndWaitsItOut) {
  open_com3();
  // Only the first byte goes out under mark parity, as the ninth bit; the rest go out under space.
  // Each part is drained before the parity changes.
  const uint8_t frame[] = {0xA1, 0x02, 0x03};
  int64_t start = steady_ns();
  ASSERT_TRUE(serial_transport().send(frame, sizeof frame));
  EXPECT_EQ(
      dev.trace(),
      port_paths(
          "purge | apply mark | write a1 (mark) | drain | apply space | write 02 03 (space) | "
          "drain"));
  const auto& ops = dev.ops();
  // ops[0] is the purge, which starts at least 1 ms after the send began.
  EXPECT_GE(ops[0].at_ns - start, 1000 * 1000) << "lead wait before the purge";
  // ops[3] is the drain after the marked byte and ops[4] the switch back to space. 381 µs is one
  // character time: 11 bits (start, 8 data, parity, stop) at 28800 baud is about 381.9 µs.
  EXPECT_GE(ops[4].at_ns - ops[3].at_ns, 381 * 1000) << "first byte's character time";
  EXPECT_EQ(dev.parity(), Parity::space);
}

// A drain may take the write time-out and the bytes' time on the line, no longer.
TEST_F(SerialRules, DrainIsBoundedByTheWriteTimeOutAndTheBytesLineTime) {
  open_com3();
  EXPECT_TRUE(com_write_byte(0x55));
  // The drain limit is the 100 ms write time-out plus 381 µs per byte: 100381 µs for one byte, and
  // 100000 + 97155 = 197155 µs for 255 bytes.
  EXPECT_EQ(dev.drain_timeout_us(), 100000u + 381u);
  const uint8_t record[255] = {};
  EXPECT_TRUE(com_write(record, sizeof record));
  EXPECT_EQ(dev.drain_timeout_us(), 100000u + 255u * 381u);
}

TEST_F(SerialRules, SingleByteSendEndsWithAnEmptyWrite) {
  open_com3();
  const uint8_t frame[] = {0x7E};
  // A one-byte frame still switches back to space, writes zero bytes and drains, so every send
  // ends in the same sequence.
  EXPECT_TRUE(serial_transport().send(frame, 1));
  EXPECT_EQ(
      dev.trace(),
      port_paths(
          "purge | apply mark | write 7e (mark) | drain | apply space | write (space) | drain"));
}

TEST_F(SerialRules, WriteByteWaitsOneCharacterTime) {
  open_com3();
  int64_t start = steady_ns();
  EXPECT_TRUE(com_write_byte(0x55));
  EXPECT_GE(steady_ns() - start, 381 * 1000);
  EXPECT_EQ(dev.trace(), port_paths("write 55 (space) | drain"));
}

TEST_F(SerialRules, FailedFirstByteFailsTheSend) {
  struct Case {
    const char* what;
    Call step;
    int error;  // 0: a write time-out, which is not an error
    const char* trace;
    const char* message;
  };
  // A write or drain error starts recovery: close, pause, and a reopen in mark, the parity last
  // asked for. The send still fails, but the port is left open. A write that takes nothing is a
  // time-out: it is not reported, nothing is recovered, and the send fails.
  const Case cases[] = {
      {"write fails", Call::write, EIO,
       "purge | apply mark | write a1 (mark) | close | pause 100 | open /dev/ttyS2 | apply mark | "
       "set_timeouts",
       "\nError COM3 "},
      {"write times out", Call::write, 0, "purge | apply mark | write a1 (mark)", ""},
      {"drain fails", Call::drain, EIO,
       "purge | apply mark | write a1 (mark) | drain | close | pause 100 | open /dev/ttyS2 | "
       "apply mark | set_timeouts",
       "\nError COM3 "},
  };
  for (const Case& c : cases) {
    restart();
    open_com3();
    if (c.error == 0) {
      // A write limit of 0 makes the fake accept no bytes.
      dev.write_limit = 0;
    } else {
      dev.fail(c.step, c.error, 1);
    }
    const uint8_t frame[] = {0xA1, 0x02};
    capture();
    EXPECT_FALSE(serial_transport().send(frame, sizeof frame)) << c.what;
    // Recovery reports start with a newline, unlike the open-loop reports above.
    EXPECT_EQ(printed(), c.error == 0 ? "" : c.message + text(c.error)) << c.what;
    EXPECT_EQ(dev.trace(), port_paths(c.trace)) << c.what;
    EXPECT_TRUE(dev.is_open()) << c.what;
  }
}

TEST_F(SerialRules, FailedRestFailsTheSend) {
  open_com3();
  // The short write of the rest ends the send at once. No drain follows it and nothing is
  // reported.
  dev.write_limit = 1;  // the marked byte goes, the block times out
  const uint8_t frame[] = {0xA1, 0x02, 0x03};
  capture();
  EXPECT_FALSE(serial_transport().send(frame, sizeof frame));
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(dev.ops().back().call, Call::write);
  EXPECT_EQ(dev.ops().back().value, 1u);
  EXPECT_TRUE(dev.is_open());

  // Lifting the limit and failing the next write shows that com_write sends the whole block in the
  // current parity, and that recovery reopens the port under space.
  dev.write_limit = -1;
  dev.fail(Call::write, EIO, 1);
  dev.clear_ops();
  capture();
  EXPECT_FALSE(com_write(frame, sizeof frame));
  EXPECT_EQ(printed(), "\nError COM3 " + text(EIO));
  EXPECT_EQ(
      dev.trace(),
      port_paths("write a1 02 03 (space) | close | pause 100 | open /dev/ttyS2 | apply space | "
                 "set_timeouts"));
}

TEST_F(SerialRules, EmptySendIsRefused) {
  open_com3();
  const uint8_t frame[] = {0};
  // A zero length is refused before any device call, even the purge.
  EXPECT_FALSE(serial_transport().send(frame, 0));
  EXPECT_TRUE(dev.ops().empty());
}

// A failed purge or parity switch reopens the port in the parity last asked for, and the
// send goes on; the marked byte still goes out marked.
TEST_F(SerialRules, SendGoesOnAfterARecoveredPurgeOrParitySwitch) {
  struct Case {
    Call step;
    int nth;  // which call of that kind fails
    const char* trace;
  };
  // The fourth argument of fail() skips that many calls before failing. A purge failure reopens
  // under space and the send then applies mark. A failed mark switch reopens under mark, and a
  // failed space switch reopens under space. In every case the send still returns true.
  const Case cases[] = {
      {Call::purge, 1,
       "purge | close | pause 100 | open /dev/ttyS2 | apply space | set_timeouts | apply mark | "
       "write a1 (mark) | drain | apply space | write 02 (space) | drain"},
      {Call::apply, 1,
       "purge | apply mark | close | pause 100 | open /dev/ttyS2 | apply mark | set_timeouts | "
       "write a1 (mark) | drain | apply space | write 02 (space) | drain"},
      {Call::apply, 2,
       "purge | apply mark | write a1 (mark) | drain | apply space | close | pause 100 | "
       "open /dev/ttyS2 | apply space | set_timeouts | write 02 (space) | drain"},
  };
  for (const Case& c : cases) {
    restart();
    open_com3();
    dev.fail(c.step, EIO, 1, c.nth - 1);
    const uint8_t frame[] = {0xA1, 0x02};
    capture();
    EXPECT_TRUE(serial_transport().send(frame, sizeof frame));
    EXPECT_EQ(printed(), "\nError COM3 " + text(EIO));
    EXPECT_EQ(dev.trace(), port_paths(c.trace));
    EXPECT_EQ(dev.parity(), Parity::space);
  }
}

// ---- reading -----------------------------------------------------------------------------

TEST_F(SerialRules, ReadReturnsTheLineErrorFlagsOfEachByte) {
  open_com3();
  // A read returns the line-error flags fetched for that byte, 0 for a clean byte, and COM_NO_BYTE
  // when nothing arrived.
  dev.queue_byte(0x41, 0);
  dev.queue_byte(0xC1, CE_RXPARITY);
  dev.queue_byte(0x00, CE_BREAK | CE_FRAME);
  uint8_t byte = 0;
  EXPECT_EQ(com_read_byte(&byte), 0u);
  EXPECT_EQ(byte, 0x41);
  EXPECT_EQ(com_read_byte(&byte), CE_RXPARITY);
  EXPECT_EQ(byte, 0xC1);
  EXPECT_EQ(com_read_byte(&byte), CE_BREAK | CE_FRAME);
  EXPECT_EQ(com_read_byte(&byte), COM_NO_BYTE);
  // Silence fetches no flags.
  EXPECT_EQ(dev.trace(),
            port_paths("read_byte | take_line_errors | read_byte | take_line_errors | read_byte | "
                       "take_line_errors | read_byte"));
}

TEST_F(SerialRules, ReceiveKeepsBytesWithOnlyAParityError) {
  open_com3();
  struct Case {
    uint32_t flags;
    bool kept;
  };
  // Only clean bytes and bytes whose sole flag is a parity error are kept; any other flag drops
  // the byte, even together with a parity error.
  const Case cases[] = {
      {0, true},
      {CE_RXPARITY, true},
      {CE_FRAME, false},
      {CE_OVERRUN, false},
      {CE_RXPARITY | CE_OVERRUN, false},
      {CE_BREAK, false},
      {CE_RXOVER, false},
  };
  for (const Case& c : cases) {
    dev.queue_byte(0x5A, c.flags);
    uint8_t byte = 0;
    EXPECT_EQ(serial_transport().receive_byte(&byte), c.kept) << c.flags;
    // The byte is stored even when it is not kept.
    EXPECT_EQ(byte, 0x5A);
  }
  uint8_t byte;
  EXPECT_FALSE(serial_transport().receive_byte(&byte));
}

TEST_F(SerialRules, FailedReadOrFlagFetchRecoversAndGivesNoByte) {
  // Whether the read or the flag fetch fails, the byte is lost and the port is recovered under
  // space.
  for (Call step : {Call::read_byte, Call::take_line_errors}) {
    restart();
    open_com3();
    dev.queue_byte(0x41);
    dev.fail(step, EIO, 1);
    uint8_t byte;
    capture();
    EXPECT_EQ(com_read_byte(&byte), COM_NO_BYTE);
    EXPECT_EQ(printed(), "\nError COM3 " + text(EIO));
    std::string prefix = step == Call::read_byte ? "read_byte" : "read_byte | take_line_errors";
    EXPECT_EQ(
        dev.trace(),
        port_paths(prefix + " | close | pause 100 | open /dev/ttyS2 | apply space | set_timeouts"));
  }
}

TEST_F(SerialRules, ReopenReportsEvenWhenTheOpenLoopMustRetry) {
  open_com3();
  dev.fail(Call::purge, EIO, 1);
  dev.on_pause = [&](size_t n) {
    // Setting the failure at pause 1 makes reopen attempts 1 and 2 fail with ENODEV, and attempt 3
    // succeeds. The count of 3 excludes the open that open_com3 cleared. ENODEV is printed once,
    // and com_purge still returns false after the port is reopened.
    if (n == 1) dev.fail(Call::open, ENODEV, 2);
  };
  capture();
  EXPECT_FALSE(com_purge());
  EXPECT_EQ(printed(), "\nError COM3 " + text(EIO) + "Error COM3 " + text(ENODEV));
  EXPECT_EQ(dev.count(Call::open), 3u);
  EXPECT_TRUE(dev.is_open());
}

// ---- abandoned recovery ---------------------------------------------------------------------

TEST_F(SerialRules, ReopenAbandonedByAKeyEndsTheProcess) {
  open_com3();
  keys->press();
  dev.fail(Call::write, EIO, 1);
  dev.fail(Call::open, ENOENT, -1);
  // The write error starts a reopen that always fails. The key ends it after one attempt, and with
  // no open port the process exits with code 1. Stdout is redirected to stderr, unbuffered, so the
  // death test sees both reports.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        com_write_byte(0x01);
      },
      testing::ExitedWithCode(1), "\nError COM3 " + text(EIO) + "Error COM3 " + text(ENOENT));
}

TEST_F(SerialRules, KeyDoesNotStopAReopenWhoseFirstAttemptSucceeds) {
  open_com3();
  keys->press();
  // The drain error's reopen succeeds on its first attempt, so the key is never checked. The write
  // still returns false.
  dev.fail(Call::drain, EIO, 1);
  capture();
  EXPECT_FALSE(com_write_byte(0x01));
  EXPECT_EQ(printed(), "\nError COM3 " + text(EIO));
  EXPECT_TRUE(dev.is_open());
}

}  // namespace
