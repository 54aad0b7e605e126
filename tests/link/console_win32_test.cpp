// Console services on Windows: the performance-counter clock, the busy-wait, the key press
// that stays pressed (console queue or pipe), and error reports printed once per code.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "link/console.h"
#include "support/key_pipe.h"
#include "support/system_error.h"

// The import slot through which the library calls the counter's frequency query.
extern "C" BOOL(WINAPI* __imp_QueryPerformanceFrequency)(LARGE_INTEGER*);

namespace {

namespace fs = std::filesystem;

uint64_t counter_us() {
  LARGE_INTEGER ticks, frequency;
  QueryPerformanceCounter(&ticks);
  QueryPerformanceFrequency(&frequency);
  const uint64_t t = static_cast<uint64_t>(ticks.QuadPart);
  const uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
  return t / f * 1000000 + t % f * 1000000 / f;
}

// Sends fd 1 into a file, opened in text or binary mode, and gives back its exact bytes.
class StdoutToFile {
 public:
  explicit StdoutToFile(bool text_mode) {
    path_ = (fs::temp_directory_path() /
             ("boot_console_" + std::to_string(GetCurrentProcessId()) + ".out"))
                .string();
    std::fflush(stdout);
    const int fd =
        _open(path_.c_str(),
              _O_CREAT | _O_TRUNC | _O_WRONLY | _O_NOINHERIT | (text_mode ? _O_TEXT : _O_BINARY),
              _S_IREAD | _S_IWRITE);
    saved_ = _dup(1);
    if (fd >= 0 && saved_ >= 0) _dup2(fd, 1);
    if (fd >= 0) _close(fd);
  }
  ~StdoutToFile() { finish(); }

  std::string finish() {
    if (saved_ < 0) return bytes_;
    std::fflush(stdout);
    _dup2(saved_, 1);
    _close(saved_);
    saved_ = -1;
    std::ifstream in(path_, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    in.close();
    std::error_code ec;
    fs::remove(path_, ec);
    return bytes_;
  }

 private:
  std::string path_;
  std::string bytes_;
  int saved_ = -1;
};

class Console : public ::testing::Test {
 protected:
  void SetUp() override { console_reset(); }
  void TearDown() override { console_reset(); }
};

TEST_F(Console, FirstElapsedIsTheWholeCounterInMicrosecondsThenSmallSteps) {
  // One microsecond either side for the rounding of the two conversions.
  const uint32_t low = static_cast<uint32_t>(counter_us()) - 1;
  const uint32_t first = elapsed_us();
  const uint32_t high = static_cast<uint32_t>(counter_us()) + 1;
  // Modulo 2^32, the first reading lies between the two looks at the counter.
  EXPECT_LE(first - low, high - low);
  const uint32_t second = elapsed_us();
  EXPECT_LT(second, 100000u);
  delay_us(5000);
  const uint32_t third = elapsed_us();
  EXPECT_GE(third, 5000u);
  EXPECT_LT(third, 55000u);
}

TEST_F(Console, DelayWaitsAtLeastTheTimeAskedFor) {
  for (uint32_t us : {0u, 1u, 381u, 1000u, 5000u}) {
    const auto start = std::chrono::steady_clock::now();
    delay_us(us);
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    EXPECT_GE(waited, us);
    EXPECT_LT(waited, us + 50000) << us;
  }
}

struct LongWait {
  HANDLE started;
};

DWORD WINAPI wait_with_top_bit(void* param) {
  SetEvent(static_cast<LongWait*>(param)->started);
  delay_us(0x80000000u);
  return 0;
}

TEST_F(Console, DelayWithTheTopBitSetIsLongNotNegative) {
  LongWait wait{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  ASSERT_NE(wait.started, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, wait_with_top_bit, &wait, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(wait.started, 10000), WAIT_OBJECT_0);
  // Still busy 50 ms into the wait: it did not return at once.
  EXPECT_EQ(WaitForSingleObject(thread, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  // The spinning thread holds no lock: ending it here is safe.
  TerminateThread(thread, 0);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(wait.started);
}

BOOL WINAPI failing_frequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = 0;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// In the child of a death test: the counter becomes unusable, and the tool's stdout is
// what the test sees (a death test looks at stderr).
void break_counter_and_watch_stdout() {
  std::fflush(stdout);
  _dup2(_fileno(stderr), _fileno(stdout));
  DWORD old = 0;
  VirtualProtect(&__imp_QueryPerformanceFrequency, sizeof(void*), PAGE_READWRITE, &old);
  __imp_QueryPerformanceFrequency = failing_frequency;
}

TEST(ConsoleDeathTest, UnusableCounterEndsTheRun) {
  const std::string text = system_error_text(ERROR_NOT_SUPPORTED);
  EXPECT_EXIT(
      {
        break_counter_and_watch_stdout();
        console_reset();
        elapsed_us();
      },
      testing::ExitedWithCode(1), testing::Eq("\nPerformance Counter Error " + text));
  EXPECT_EXIT(
      {
        break_counter_and_watch_stdout();
        console_reset();
        delay_us(1000);
      },
      testing::ExitedWithCode(1), testing::Eq("\nPerformance Counter Error " + text));
  // The report is swallowed when its code repeats; the run still ends.
  EXPECT_EXIT(
      {
        break_counter_and_watch_stdout();
        console_reset();
        SetLastError(ERROR_NOT_SUPPORTED);
        report_error("\nError COM%u", 5u);
        delay_us(1000);
      },
      testing::ExitedWithCode(1), testing::Eq("\nError COM5 " + text));
}

TEST_F(Console, KeyPressThroughAPipeStaysVisible) {
  KeyPipe keys;
  EXPECT_FALSE(key_pressed());
  keys.press();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(key_pressed()) << i;
}

TEST_F(Console, NothingButAWaitingByteOrKeyIsAKey) {
  // A pipe whose writer has gone: nothing pressed.
  int fds[2];
  ASSERT_EQ(_pipe(fds, 256, _O_BINARY | _O_NOINHERIT), 0);
  _close(fds[1]);
  console_set_key_fd(fds[0]);
  SetLastError(ERROR_INVALID_HANDLE);
  EXPECT_FALSE(key_pressed());
  // Polled between a failed call and its report: the code must survive the look.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  _close(fds[0]);

  const int null = _open("NUL", _O_RDONLY | _O_BINARY);
  ASSERT_GE(null, 0);
  console_set_key_fd(null);
  EXPECT_FALSE(key_pressed());
  _close(null);

  // Input redirected from a file is not a keyboard.
  const std::string name =
      (fs::temp_directory_path() / ("boot_keys_" + std::to_string(GetCurrentProcessId()))).string();
  std::ofstream(name, std::ios::binary) << "x";
  const int file = _open(name.c_str(), _O_RDONLY | _O_BINARY);
  ASSERT_GE(file, 0);
  console_set_key_fd(file);
  EXPECT_FALSE(key_pressed());
  _close(file);
  fs::remove(name);

  console_set_key_fd(-1);
  EXPECT_FALSE(key_pressed());
}

INPUT_RECORD key_event(bool down, WORD key, char ch) {
  INPUT_RECORD r = {};
  r.EventType = KEY_EVENT;
  r.Event.KeyEvent.bKeyDown = down;
  r.Event.KeyEvent.wRepeatCount = 1;
  r.Event.KeyEvent.wVirtualKeyCode = key;
  r.Event.KeyEvent.uChar.AsciiChar = ch;
  return r;
}

constexpr int NO_CONSOLE = 77;

// The console input handle, when it is one that works.
HANDLE open_console_input() {
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (in != INVALID_HANDLE_VALUE && !GetConsoleMode(in, &mode)) {
    CloseHandle(in);
    in = INVALID_HANDLE_VALUE;
  }
  return in;
}

// Runs in a child process, as it swaps the process's console for a fresh one. Returns 0
// when every look gave what it should, NO_CONSOLE when no console could be had, otherwise
// 1 after saying on stderr what went wrong.
int console_queue_scenario() {
  HANDLE in = open_console_input();
  if (in == INVALID_HANDLE_VALUE) {
    // Wine without a terminal gives a console that cannot queue anything: no test then.
    FreeConsole();
    if (!AllocConsole() || (in = open_console_input()) == INVALID_HANDLE_VALUE) return NO_CONSOLE;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(in), _O_RDONLY);
  console_reset();
  console_set_key_fd(fd);
  FlushConsoleInputBuffer(in);
  std::string wrong;
  auto check = [&wrong](bool holds, const char* what) {
    if (!holds) wrong += std::string(what) + "\n";
  };
  check(!key_pressed(), "a key in the empty queue");

  // The release of the key that started the program, then bare modifiers: no key press.
  INPUT_RECORD no_keys[] = {key_event(false, VK_RETURN, '\r'), key_event(true, VK_SHIFT, 0),
                            key_event(true, VK_MENU, 0), key_event(false, VK_MENU, 0)};
  DWORD written = 0;
  check(WriteConsoleInputA(in, no_keys, 4, &written) && written == 4, "queueing events");
  check(!key_pressed(), "a release or a modifier taken for a key");

  // Behind more events than a small look would cover.
  for (int i = 0; i < 100; ++i) WriteConsoleInputA(in, no_keys, 1, &written);
  const INPUT_RECORD press = key_event(true, 'K', 'k');
  check(WriteConsoleInputA(in, &press, 1, &written) && written == 1, "queueing the key");
  for (int i = 0; i < 3; ++i) check(key_pressed(), "the key not seen behind other events");
  DWORD queued = 0;
  check(GetNumberOfConsoleInputEvents(in, &queued) && queued == 105, "an event consumed");
  FlushConsoleInputBuffer(in);
  std::fputs(wrong.c_str(), stderr);
  return wrong.empty() ? 0 : 1;
}

// The console's own queue, filled by hand: a key going down counts, wherever it waits in
// the queue, and stays there.
TEST(ConsoleDeathTest, KeyDownInTheConsoleQueueStaysVisible) {
  int status = -1;
  EXPECT_EXIT(
      std::exit(console_queue_scenario()),
      [&status](int exit_code) {
        status = exit_code;
        return exit_code == 0 || exit_code == NO_CONSOLE;
      },
      "");
  if (status == NO_CONSOLE)
    GTEST_SKIP() << "no console to queue key events in (under Wine: run on a terminal)";
}

TEST_F(Console, ReportsPrintOncePerErrorCode) {
  struct Step {
    DWORD error;
    const char* format;
    const char* expected_message;  // before the system text; nullptr: nothing printed
  };
  const Step steps[] = {
      {0, "\nError COM%u", nullptr},  // code 0 before any other: nothing
      {ERROR_FILE_NOT_FOUND, "\nError COM%u", "\nError COM3 "},
      {ERROR_FILE_NOT_FOUND, "\nError COM%u", nullptr},
      {ERROR_FILE_NOT_FOUND, "", nullptr},
      {ERROR_ACCESS_DENIED, "", ""},  // the empty message: the system text alone
      {ERROR_ACCESS_DENIED, "Error COM%u", nullptr},
      {ERROR_FILE_NOT_FOUND, "Error COM%u", "Error COM3 "},
      {0, "", ""},
  };
  for (const Step& s : steps) {
    StdoutToFile capture(false);
    SetLastError(s.error);
    report_error(s.format, 3u);
    const std::string printed = capture.finish();
    const std::string expected = s.expected_message == nullptr
                                     ? ""
                                     : std::string(s.expected_message) + system_error_text(s.error);
    EXPECT_EQ(printed, expected) << s.error << " " << s.format;
  }
}

TEST_F(Console, SystemTextEndsInOneLineFeed) {
  const DWORD codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SEM_TIMEOUT,
                         10061 /* a refused connection */};
  for (DWORD code : codes) {
    StdoutToFile capture(false);
    SetLastError(code);
    report_error("");
    const std::string printed = capture.finish();
    ASSERT_GE(printed.size(), 2u) << code;
    EXPECT_EQ(printed.find('\r'), std::string::npos) << code;
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << code;
    EXPECT_NE(printed[printed.size() - 2], ' ') << code;
  }
}

TEST_F(Console, CodeWithoutSystemTextStillEndsTheLine) {
  // Bit 29 marks an application's own code: the system has no text for it.
  const DWORD code = 0x2000BEEF;
  StdoutToFile capture(false);
  SetLastError(code);
  report_error("\nError COM%u", 7u);
  EXPECT_EQ(capture.finish(), "\nError COM7 Unknown error 536919791\n");
}

TEST_F(Console, BeginPutsStdoutIntoBinaryMode) {
  {
    // The capture itself keeps the CR that a text-mode stdout adds.
    StdoutToFile capture(true);
    std::printf("a\nb\n");
    EXPECT_EQ(capture.finish(), "a\r\nb\r\n");
  }
  StdoutToFile capture(true);
  console_begin();
  std::printf("a\nb\n");
  EXPECT_EQ(capture.finish(), "a\nb\n");
}

}  // namespace
