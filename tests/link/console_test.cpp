// Console services: the microsecond clock, the busy-wait, the key press that stays pressed,
// and error reports printed once per error code.
#include "link/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "support/key_pipe.h"

namespace {

uint64_t monotonic_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override { console_reset(); }
  void TearDown() override { console_reset(); }
};

TEST_F(Console, FirstElapsedIsTheWholeClockThenSmallSteps) {
  uint32_t before = static_cast<uint32_t>(monotonic_us());
  uint32_t first = elapsed_us();
  uint32_t after = static_cast<uint32_t>(monotonic_us());
  // Modulo 2^32, the first reading lies between the two looks at the clock.
  EXPECT_LE(first - before, after - before);
  uint32_t second = elapsed_us();
  EXPECT_LT(second, 100000u);
}

TEST_F(Console, DelayWaitsAtLeastTheTimeAskedFor) {
  for (uint32_t us : {0u, 1u, 381u, 1000u, 5000u}) {
    auto start = std::chrono::steady_clock::now();
    delay_us(us);
    auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    EXPECT_GE(waited, us);
    // Only a wait gone wrong, not a busy host's preemption, takes seconds.
    EXPECT_LT(waited, us + 5000000) << us;
  }
}

TEST_F(Console, DelayWithTheTopBitSetIsLongNotNegative) {
  int started[2];
  ASSERT_EQ(pipe(started), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char go = 'g';
    if (write(started[1], &go, 1) != 1) _exit(2);
    delay_us(0x80000000u);
    _exit(0);
  }
  char go;
  ASSERT_EQ(read(started[0], &go, 1), 1);
  // Still busy 50 ms into the wait: it did not return at once.
  struct timespec pause = {0, 50 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  close(started[0]);
  close(started[1]);
}

TEST_F(Console, KeyPressStaysVisible) {
  KeyPipe keys;
  EXPECT_FALSE(key_pressed());
  keys.press();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(key_pressed()) << i;
}

TEST_F(Console, NothingButAWaitingByteIsAKey) {
  // A pipe at end of file: readable, but nothing pressed.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  console_set_key_fd(fds[0]);
  EXPECT_FALSE(key_pressed());
  close(fds[0]);

  int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  console_set_key_fd(null);
  EXPECT_FALSE(key_pressed());
  close(null);

  // Input redirected from a file is not a keyboard.
  char name[] = "/tmp/boot-keys-XXXXXX";
  int file = mkstemp(name);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "x", 1), 1);
  lseek(file, 0, SEEK_SET);
  console_set_key_fd(file);
  EXPECT_FALSE(key_pressed());
  close(file);
  unlink(name);

  console_set_key_fd(-1);
  EXPECT_FALSE(key_pressed());
}

TEST_F(Console, ReportsPrintOncePerErrorCode) {
  struct Step {
    int error;
    const char* format;
    const char* expected_message;  // before the system text; nullptr: nothing printed
  };
  const Step steps[] = {
      {0, "\nError COM%u", nullptr},  // code 0 before any other: nothing
      {EIO, "\nError COM%u", "\nError COM3 "},
      {EIO, "\nError COM%u", nullptr},
      {EIO, "", nullptr},
      {ENOENT, "", ""},  // the empty message: the system text alone
      {ENOENT, "Error COM%u", nullptr},
      {EIO, "Error COM%u", "Error COM3 "},
      {0, "", ""},
  };
  for (const Step& s : steps) {
    testing::internal::CaptureStdout();
    errno = s.error;
    report_error(s.format, 3u);
    std::string printed = testing::internal::GetCapturedStdout();
    std::string expected = s.expected_message == nullptr
                               ? ""
                               : std::string(s.expected_message) + std::strerror(s.error) + "\n";
    EXPECT_EQ(printed, expected) << s.error << " " << s.format;
  }
}

}  // namespace
