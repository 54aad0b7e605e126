// The serial port on Windows: a COM port opened exclusively for synchronous calls, its
// line settings applied and read back, time-outs, and the device restart by the installer.
#include "link/serial_win32.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <string>

#include "link/serial_device.h"

namespace {

constexpr DWORD LINE_BAUD = 28800;
constexpr DWORD READ_INTERVAL_MS = 50;
constexpr DWORD READ_TOTAL_MS = 100;
constexpr DWORD WRITE_TOTAL_MS = 100;
constexpr char DEVICE_PREFIX[] = "\\\\.\\";

// Only Wine's ntdll has this export.
bool running_on_wine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine maps a COM port onto any Unix device, a pseudo terminal included, and tells the
// file behind the handle by its Unix path.
bool is_pseudo_terminal(HANDLE handle) {
  if (!running_on_wine()) return false;
  struct {
    FILE_NAME_INFO info;
    WCHAR rest[MAX_PATH];
  } name{};
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, &name, sizeof name)) return false;
  size_t length = name.info.FileNameLength / sizeof(WCHAR);
  if (length > MAX_PATH) return false;
  return serial_win32_pty_file_name(std::wstring(name.info.FileName, length));
}

// FlushFileBuffers has no time-out of its own, and a wedged adapter would hold it for ever.
// A watcher thread, made once, cancels a flush that outlives its time. Its handles live
// until the process ends; where it cannot be made, flushes wait as they always did.
class FlushWatch {
 public:
  // FlushFileBuffers on `handle`; false with ERROR_TIMEOUT when it was cancelled.
  bool flush(HANDLE handle, uint32_t timeout_us) {
    if (!ready()) return FlushFileBuffers(handle) != FALSE;
    EnterCriticalSection(&lock_);
    deadline_ = Clock::now() + std::chrono::microseconds(timeout_us);
    running_ = true;
    cancelled_ = false;
    LeaveCriticalSection(&lock_);
    SetEvent(armed_);
    const bool ok = FlushFileBuffers(handle) != FALSE;
    const DWORD error = GetLastError();
    // Under the lock: once the flush is marked over, no cancel can reach a later call.
    EnterCriticalSection(&lock_);
    running_ = false;
    const bool cancelled = cancelled_;
    LeaveCriticalSection(&lock_);
    SetLastError(!ok && cancelled ? ERROR_TIMEOUT : error);
    return ok;
  }

 private:
  // Not the tick count: its 10-16 ms steps could cancel a flush before its time.
  using Clock = std::chrono::steady_clock;
  static constexpr DWORD SLICE_MS = 10;

  bool ready() {
    if (state_ == State::unknown) state_ = start() ? State::ready : State::failed;
    return state_ == State::ready && GetCurrentThreadId() == caller_id_;
  }

  bool start() {
    InitializeCriticalSection(&lock_);
    caller_id_ = GetCurrentThreadId();
    armed_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return armed_ != nullptr &&
           DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &caller_,
                           0, FALSE, DUPLICATE_SAME_ACCESS) &&
           start_watcher();
  }

  bool start_watcher() {
    HANDLE thread = CreateThread(nullptr, 0, watch, this, 0, nullptr);
    if (thread == nullptr) return false;
    CloseHandle(thread);  // it runs on without its handle
    return true;
  }

  // Looks at the flush in progress every slice until it is over; `running_` is set before
  // the event, so a wake-up that merged two flushes still finds the second.
  static DWORD WINAPI watch(void* self) {
    auto* w = static_cast<FlushWatch*>(self);
    for (;;) {
      WaitForSingleObject(w->armed_, INFINITE);
      for (;;) {
        EnterCriticalSection(&w->lock_);
        const bool running = w->running_;
        if (running && !w->cancelled_ && Clock::now() >= w->deadline_) {
          w->cancelled_ = true;
          CancelSynchronousIo(w->caller_);
        }
        LeaveCriticalSection(&w->lock_);
        if (!running) break;
        Sleep(SLICE_MS);
      }
    }
  }

  enum class State { unknown, ready, failed };
  State state_ = State::unknown;
  CRITICAL_SECTION lock_{};
  DWORD caller_id_ = 0;
  HANDLE caller_ = nullptr;
  HANDLE armed_ = nullptr;
  Clock::time_point deadline_{};
  // Shared with the watcher thread (under the lock; atomic so that no reader takes them for
  // values only this thread writes).
  std::atomic<bool> running_{false};
  std::atomic<bool> cancelled_{false};
};

FlushWatch& flush_watch() {
  static FlushWatch* watch = new FlushWatch;  // never destroyed: its thread outlives main
  return *watch;
}

// Final: the destructor's close() is this class's own.
class Win32SerialDevice final : public SerialDevice {
 public:
  ~Win32SerialDevice() override { close(); }

  bool open(const char* path) override {
    close();
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    handle_ = handle;
    pseudo_terminal_ = is_pseudo_terminal(handle);
    return true;
  }

  void close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    DWORD saved = GetLastError();  // a failure being reported must keep its code
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    SetLastError(saved);
  }

  bool apply(Parity parity) override {
    DCB dcb = serial_win32_dcb(parity);
    if (!SetCommState(handle_, &dcb)) {
      // A pty drops the parity enable, and under Wine the C library refuses a terminal
      // settings change of which nothing took effect: asking a pty for the parity it holds
      // already fails so. What it can hold is checked below all the same.
      if (!pseudo_terminal_ || GetLastError() != ERROR_INVALID_PARAMETER) return false;
    }
    // Drivers drop what they cannot do without saying so; read back what is in force.
    DCB got{};
    got.DCBlength = sizeof got;
    if (!GetCommState(handle_, &got)) return false;
    if (!serial_win32_line_held(parity, got, pseudo_terminal_)) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
    return true;
  }

  bool set_timeouts() override {
    COMMTIMEOUTS timeouts = serial_win32_timeouts();
    return SetCommTimeouts(handle_, &timeouts) != FALSE;
  }

  int write(const uint8_t* bytes, uint32_t count) override {
    DWORD written = 0;
    if (!WriteFile(handle_, bytes, count, &written, nullptr)) return -1;
    return written > INT_MAX ? INT_MAX : static_cast<int>(written);
  }

  // The wait is short (the write time-out and the bytes' time), so no key is looked at.
  bool drain(uint32_t timeout_us) override { return serial_win32_flush(handle_, timeout_us); }

  int read_byte(uint8_t* dst) override {
    DWORD got = 0;
    if (!ReadFile(handle_, dst, 1, &got, nullptr)) return -1;
    return got == 0 ? 0 : 1;
  }

  // The platform's flags are the line-error flags of the serial link, values included.
  bool take_line_errors(uint32_t* flags) override {
    DWORD errors = 0;
    if (!ClearCommError(handle_, &errors, nullptr)) return false;
    *flags = errors;
    return true;
  }

  bool purge() override { return PurgeComm(handle_, PURGE_TXCLEAR | PURGE_RXCLEAR) != FALSE; }

  bool reset(const char* path) override {
    return serial_win32_restart_port(serial_win32_port_devices(),
                                     serial_win32_port_name(path).c_str());
  }

  void pause_ms(uint32_t ms) override { Sleep(ms); }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool pseudo_terminal_ = false;
};

}  // namespace

DCB serial_win32_dcb(Parity parity) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = LINE_BAUD;
  dcb.fBinary = 1;
  dcb.fParity = 1;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.ByteSize = 8;
  dcb.Parity = parity == Parity::mark ? MARKPARITY : SPACEPARITY;
  dcb.StopBits = ONESTOPBIT;
  return dcb;
}

COMMTIMEOUTS serial_win32_timeouts() {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = READ_INTERVAL_MS;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = READ_TOTAL_MS;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = WRITE_TOTAL_MS;
  return timeouts;
}

bool serial_win32_line_held(Parity wanted, const DCB& got, bool pseudo_terminal) {
  if (got.ByteSize != 8 || got.StopBits != ONESTOPBIT) return false;
  // Flow control would hold the line; a replaced or dropped byte would be lost, and every
  // reply byte with its ninth bit set arrives as a parity error.
  if (got.fOutxCtsFlow || got.fOutxDsrFlow || got.fDsrSensitivity || got.fOutX || got.fInX ||
      got.fDtrControl == DTR_CONTROL_HANDSHAKE || got.fRtsControl == RTS_CONTROL_HANDSHAKE ||
      got.fRtsControl == RTS_CONTROL_TOGGLE || got.fErrorChar || got.fNull)
    return false;
  if (pseudo_terminal) return true;
  if (got.Parity != (wanted == Parity::mark ? MARKPARITY : SPACEPARITY)) return false;
  // A driver may report the rate its divisor really gives; within 1 % the line still works.
  DWORD off = got.BaudRate > LINE_BAUD ? got.BaudRate - LINE_BAUD : LINE_BAUD - got.BaudRate;
  return static_cast<uint64_t>(off) * 100 <= LINE_BAUD;
}

std::string serial_win32_port_name(const char* path) {
  std::string text(path);
  const std::string prefix(DEVICE_PREFIX);
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  return text;
}

bool serial_win32_pty_file_name(const std::wstring& name) {
  const std::wstring prefix = L"\\dev\\pts\\";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < L'0' || name[i] > L'9') return false;
  }
  return true;
}

std::string serial_port_path(uint32_t number) {
  return DEVICE_PREFIX + std::string("COM") + std::to_string(number);
}

SerialDevice& serial_platform_device() {
  static Win32SerialDevice device;
  return device;
}

bool serial_win32_flush(HANDLE handle, uint32_t timeout_us) {
  return flush_watch().flush(handle, timeout_us);
}
