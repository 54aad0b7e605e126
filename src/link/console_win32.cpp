#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/console.h"

namespace {

int64_t last_counter = 0;  // performance-counter ticks of the previous elapsed_us reading
uint32_t last_error_code = 0;
int key_fd = 0;  // CRT descriptor of the key source; 0 is stdin

// Asked on every call, as the counter's owner may change it; an unusable counter is fatal.
// A frequency of 0 counts as unusable too: every interval would be a division by zero.
double counter_frequency() {
  LARGE_INTEGER frequency;
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) {
    report_error("\nPerformance Counter Error");
    std::exit(1);
  }
  return static_cast<double>(frequency.QuadPart);
}

int64_t counter_ticks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// A bare modifier or lock key is no key press: otherwise Alt-Tab to another window, or the
// Ctrl of a Ctrl-C, would abort the run.
bool is_modifier(WORD key) {
  switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
      return true;
    default:
      return false;
  }
}

// Looks at every queued console event without taking any. Only a key going down counts:
// the release of the Enter that started the program arrives after it has started.
bool console_key_waiting(HANDLE in) {
  // The console reports a key press only once its handle has been waited on.
  WaitForSingleObject(in, 0);
  DWORD count = 0;
  if (!GetNumberOfConsoleInputEvents(in, &count) || count == 0) return false;
  constexpr DWORD CHUNK = 64;
  INPUT_RECORD stack_records[CHUNK];
  INPUT_RECORD* records = stack_records;
  // Peeking always starts at the head of the queue, so a key behind other events is seen
  // only with a buffer as long as the queue.
  if (count > CHUNK) {
    records = static_cast<INPUT_RECORD*>(std::malloc(count * sizeof(INPUT_RECORD)));
    if (records == nullptr) {
      records = stack_records;
      count = CHUNK;
    }
  }
  DWORD seen = 0;
  bool pressed = false;
  if (PeekConsoleInputA(in, records, count, &seen)) {
    for (DWORD i = 0; i < seen && !pressed; ++i) {
      const INPUT_RECORD& r = records[i];
      pressed = r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown &&
                !is_modifier(r.Event.KeyEvent.wVirtualKeyCode);
    }
  }
  if (records != stack_records) std::free(records);
  return pressed;
}

// Input through a pipe (a script, a test) presses a key with any byte waiting in it.
bool pipe_byte_waiting(HANDLE in) {
  DWORD waiting = 0;
  return PeekNamedPipe(in, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0;
}

bool key_waiting() {
  if (key_fd < 0) return false;
  // The C runtime hands out an fd's handle as an integer; there is no other way back.
  const auto in =
      reinterpret_cast<HANDLE>(_get_osfhandle(key_fd));  // NOLINT(performance-no-int-to-ptr)
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return false;
  switch (GetFileType(in)) {
    case FILE_TYPE_CHAR: {
      // NUL and serial ports are character devices too, but no console.
      DWORD mode = 0;
      return GetConsoleMode(in, &mode) && console_key_waiting(in);
    }
    case FILE_TYPE_PIPE:
      return pipe_byte_waiting(in);
    default:
      return false;  // input redirected from a file is no keyboard
  }
}

}  // namespace

uint32_t elapsed_us() {
  const double frequency = counter_frequency();
  const int64_t previous = last_counter;
  last_counter = counter_ticks();
  const double us = static_cast<double>(last_counter - previous) / frequency * 1e6;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(us)));
}

void delay_us(uint32_t us) {
  const double frequency = counter_frequency();
  const int64_t start = counter_ticks();
  const double wanted = static_cast<double>(us);
  while (static_cast<double>(counter_ticks() - start) / frequency * 1e6 < wanted) {
  }
}

bool key_pressed() {
  // Polled between a failed call and its report: the report must still see that code.
  const DWORD saved_error = GetLastError();
  const bool pressed = key_waiting();
  SetLastError(saved_error);
  return pressed;
}

// The system text ends in CR LF and may hold more of them inside; stdout is binary, so
// every line break is turned into a bare "\n", as on other platforms. A code without text
// reads as on those platforms too.
void report_error(const char* format, ...) {
  const DWORD code = GetLastError();
  if (code == last_error_code) return;
  last_error_code = code;
  if (format[0] != '\0') {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf(" ");
  }
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
      nullptr);
  if (length == 0 || text == nullptr) {
    std::printf("Unknown error %lu\n", static_cast<unsigned long>(code));
  } else {
    DWORD end = length;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    DWORD out = 0;
    for (DWORD i = 0; i < end; ++i) {
      if (text[i] == '\r' && i + 1 < end && text[i + 1] == '\n') continue;
      text[out++] = text[i];
    }
    text[out] = '\0';
    std::printf("%s\n", text);
  }
  if (text != nullptr) LocalFree(text);
}

void console_begin() {
  // "\n" goes out as one byte, the same bytes as on other platforms; a console shows a
  // bare line feed as a new line all the same.
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

void console_set_key_fd(int fd) {
  key_fd = fd;
}

void console_reset() {
  last_counter = 0;
  last_error_code = 0;
  key_fd = 0;
}
