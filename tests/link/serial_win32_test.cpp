// The Windows serial device: its line settings and their read-back check, port names and
// paths, the pseudo terminal Wine may map as a COM port, the search for the port's device
// to restart, and what a COM port that is not there does.

// Before <windows.h>, whose CE_* macros would stand in for the names of its constants.
#include "link/serial.h"
// The rest in the usual order.
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/console.h"
#include "link/serial_device.h"
#include "link/serial_win32.h"
#include "support/key_pipe.h"
#include "support/system_error.h"

namespace {

// ---- line settings ------------------------------------------------------------------------

TEST(SerialWin32Line, DcbHoldsTheLineAndNothingElse) {
  struct Case {
    Parity parity;
    BYTE windows_parity;
  };
  for (const Case& c : {Case{Parity::space, SPACEPARITY}, Case{Parity::mark, MARKPARITY}}) {
    const DCB dcb = serial_win32_dcb(c.parity);
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 28800u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, c.windows_parity);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    // Of the flag bits only fBinary and fParity.
    DWORD flags = 0;
    std::memcpy(&flags, reinterpret_cast<const char*>(&dcb) + offsetof(DCB, BaudRate) + 4,
                sizeof flags);
    EXPECT_EQ(flags, 3u) << static_cast<int>(c.windows_parity);
    EXPECT_EQ(dcb.XonLim, 0);
    EXPECT_EQ(dcb.XoffLim, 0);
    EXPECT_EQ(dcb.XonChar, 0);
    EXPECT_EQ(dcb.XoffChar, 0);
    EXPECT_EQ(dcb.ErrorChar, 0);
    EXPECT_EQ(dcb.EofChar, 0);
    EXPECT_EQ(dcb.EvtChar, 0);
  }
}

TEST(SerialWin32Line, TimeoutsWaitForOneByteOrAWholeWrite) {
  const COMMTIMEOUTS t = serial_win32_timeouts();
  EXPECT_EQ(t.ReadIntervalTimeout, 50u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 100u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 100u);
}

// What a driver reports back decides whether the port is usable; a pseudo terminal has no
// rate and no parity bit to report.
TEST(SerialWin32Line, ReadBackMustKeepTheNinthBitAndLetEveryByteThrough) {
  struct Case {
    const char* what;
    void (*change)(DCB&);
    bool held_by_port;
    bool held_by_pty;
  };
  const Case cases[] = {
      {"as applied", [](DCB&) {}, true, true},
      {"rate 0.9 % high", [](DCB& d) { d.BaudRate = 29059; }, true, true},
      {"rate 0.9 % low", [](DCB& d) { d.BaudRate = 28541; }, true, true},
      {"rate 1.1 % off", [](DCB& d) { d.BaudRate = 28483; }, false, true},
      {"rate kept at 38400", [](DCB& d) { d.BaudRate = 38400; }, false, true},
      {"the other stick parity", [](DCB& d) { d.Parity = d.Parity == MARKPARITY ? 4 : 3; }, false,
       true},
      {"no parity", [](DCB& d) { d.Parity = NOPARITY; }, false, true},
      {"even parity", [](DCB& d) { d.Parity = EVENPARITY; }, false, true},
      {"parity check off", [](DCB& d) { d.fParity = 0; }, true, true},
      {"7 data bits", [](DCB& d) { d.ByteSize = 7; }, false, false},
      {"two stop bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; }, false, false},
      {"CTS flow", [](DCB& d) { d.fOutxCtsFlow = 1; }, false, false},
      {"DSR flow", [](DCB& d) { d.fOutxDsrFlow = 1; }, false, false},
      {"DSR sensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }, false, false},
      {"XON/XOFF out", [](DCB& d) { d.fOutX = 1; }, false, false},
      {"XON/XOFF in", [](DCB& d) { d.fInX = 1; }, false, false},
      {"DTR handshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }, false, false},
      {"RTS handshake", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, false, false},
      {"RTS toggle", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, false, false},
      {"DTR and RTS raised", [](DCB& d) { d.fDtrControl = d.fRtsControl = 1; }, true, true},
      {"errored bytes replaced", [](DCB& d) { d.fErrorChar = 1; }, false, false},
      {"null bytes dropped", [](DCB& d) { d.fNull = 1; }, false, false},
  };
  for (Parity wanted : {Parity::space, Parity::mark}) {
    for (const Case& c : cases) {
      DCB got = serial_win32_dcb(wanted);
      c.change(got);
      EXPECT_EQ(serial_win32_line_held(wanted, got, false), c.held_by_port) << c.what;
      EXPECT_EQ(serial_win32_line_held(wanted, got, true), c.held_by_pty) << c.what;
    }
  }
}

// ---- names and paths ------------------------------------------------------------------

TEST(SerialWin32Names, PortNumberMakesTheDevicePath) {
  struct Case {
    uint32_t number;
    const char* path;
  };
  for (const Case& c : {Case{1, "\\\\.\\COM1"}, Case{9, "\\\\.\\COM9"}, Case{10, "\\\\.\\COM10"},
                        Case{256, "\\\\.\\COM256"}}) {
    EXPECT_EQ(serial_port_path(c.number), c.path) << c.number;
  }
}

TEST(SerialWin32Names, DevicePathNamesItsPort) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"\\\\.\\COM5", "COM5"},
      {"\\\\.\\COM256", "COM256"},
      {"COM7", "COM7"},
      {"\\\\.\\", ""},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"\\\\?\\COM3", "\\\\?\\COM3"},
      {"\\.\\COM4", "\\.\\COM4"},
  };
  for (const Case& c : cases) EXPECT_EQ(serial_win32_port_name(c.path), c.name) << c.path;
}

TEST(SerialWin32Names, OnlyAUnixPseudoTerminalIsOne) {
  struct Case {
    const wchar_t* name;
    bool pty;
  };
  const Case cases[] = {
      {L"\\dev\\pts\\0", true},       {L"\\dev\\pts\\17", true},  {L"\\dev\\pts\\", false},
      {L"\\dev\\pts\\ptmx", false},   {L"\\dev\\pts\\1a", false}, {L"\\dev\\ttyS0", false},
      {L"\\dev\\ttyUSB0", false},     {L"\\dev\\ptmx", false},    {L"\\Device\\Serial0", false},
      {L"\\DEV\\PTS\\0", false},      {L"dev\\pts\\0", false},    {L"", false},
      {L"\\tmp\\dev\\pts\\0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(serial_win32_pty_file_name(c.name), c.pty) << c.name;
}

// ---- the search for the port's device ---------------------------------------------------

// Port devices as the installer and the registry would give them, with each step recorded.
class FakePortDevices : public PortDevices {
 public:
  struct Member {
    const char* port_name;  // nullptr: the value is missing
    bool key_fails = false;
  };

  std::vector<Member> members;
  bool list_fails = false;
  std::string trace;

  bool list() override {
    note("list");
    if (list_fails) SetLastError(ERROR_ACCESS_DENIED);
    return !list_fails;
  }
  bool select(uint32_t index) override {
    note("select " + std::to_string(index));
    current_ = index;
    if (index < members.size()) return true;
    SetLastError(ERROR_NO_MORE_ITEMS);
    return false;
  }
  bool open_key() override {
    note("key");
    if (members[current_].key_fails) SetLastError(ERROR_ACCESS_DENIED);
    return !members[current_].key_fails;
  }
  // As RegQueryValueExA answers for a text value.
  LONG read_port_name(char* value, DWORD* size) override {
    const char* text = members[current_].port_name;
    if (text == nullptr) return ERROR_FILE_NOT_FOUND;
    const DWORD need = static_cast<DWORD>(std::strlen(text) + 1);
    const DWORD room = *size;
    *size = need;
    if (need > room) return ERROR_MORE_DATA;
    std::memcpy(value, text, need);
    return ERROR_SUCCESS;
  }
  void restart() override { note("restart " + std::to_string(current_)); }
  void close_key() override { note("close"); }
  void destroy_list() override { note("destroy"); }

 private:
  void note(const std::string& step) { trace += (trace.empty() ? "" : " | ") + step; }
  uint32_t current_ = 0;
};

TEST(SerialWin32Restart, FirstDeviceNamedLikeThePortIsRestarted) {
  struct Case {
    const char* what;
    std::vector<FakePortDevices::Member> members;
    bool found;
    const char* trace;
  };
  const Case cases[] = {
      {"no port devices", {}, false, "list | select 0 | destroy"},
      {"second of three",
       {{"COM1"}, {"COM5"}, {"COM7"}},
       true,
       "list | select 0 | key | close | select 1 | key | restart 1 | close | destroy"},
      {"none of them",
       {{"COM1"}, {"COM7"}},
       false,
       "list | select 0 | key | close | select 1 | key | close | select 2 | destroy"},
      {"names that only look alike",
       {{"com5"}, {"COM50"}, {"COM5 "}, {"COM"}},
       false,
       "list | select 0 | key | close | select 1 | key | close | select 2 | key | close | "
       "select 3 | key | close | select 4 | destroy"},
      {"only the first of two",
       {{"COM5"}, {"COM5"}},
       true,
       "list | select 0 | key | restart 0 | close | destroy"},
      {"a broken member after the match is never read",
       {{"COM5"}, {nullptr, true}},
       true,
       "list | select 0 | key | restart 0 | close | destroy"},
  };
  for (const Case& c : cases) {
    FakePortDevices devices;
    devices.members = c.members;
    testing::internal::CaptureStdout();
    EXPECT_EQ(serial_win32_restart_port(devices, "COM5"), c.found) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
    EXPECT_EQ(devices.trace, c.trace) << c.what;
  }
}

TEST(SerialWin32Restart, LongestPortNameFits) {
  FakePortDevices devices;
  devices.members = {{"COM255"}, {"COM256"}};
  EXPECT_TRUE(serial_win32_restart_port(devices, "COM256"));
  EXPECT_EQ(devices.trace,
            "list | select 0 | key | close | select 1 | key | restart 1 | close | destroy");
}

// In the child of a death test: what the tool prints is what the test sees (it looks at
// stderr), and no earlier report hides one with the same code.
void watch_stdout() {
  std::fflush(stdout);
  _dup2(_fileno(stderr), _fileno(stdout));
  console_reset();
}

// A search that cannot go on ends the process, even on a member that is not the one sought.
TEST(SerialWin32RestartDeathTest, UnreadableDeviceListEndsTheProcess) {
  struct Case {
    const char* what;
    bool list_fails;
    std::vector<FakePortDevices::Member> members;
    std::string printed;
  };
  const Case cases[] = {
      {"no list",
       true,
       {},
       "\nSetupDiGetClassDevs Error " + system_error_text(ERROR_ACCESS_DENIED)},
      {"no device key",
       false,
       {{"COM1"}, {"COM5", true}},
       "\nSetupDiOpenDevRegKey Error " + system_error_text(ERROR_ACCESS_DENIED)},
      {"no PortName",
       false,
       {{"COM1"}, {nullptr}, {"COM5"}},
       "\nQuery PortName Error " + system_error_text(ERROR_FILE_NOT_FOUND)},
      {"PortName of 7 characters",
       false,
       {{"COM1"}, {"COM1000"}, {"COM5"}},
       "\nQuery PortName Error " + system_error_text(ERROR_MORE_DATA)},
  };
  for (const Case& c : cases) {
    FakePortDevices devices;
    devices.list_fails = c.list_fails;
    devices.members = c.members;
    EXPECT_EXIT(
        {
          watch_stdout();
          serial_win32_restart_port(devices, "COM5");
        },
        testing::ExitedWithCode(1), testing::Eq(c.printed))
        << c.what;
  }
}

// ---- the real device ----------------------------------------------------------------------

class SerialWin32Device : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_reset();
    console_reset();
  }
  void TearDown() override {
    serial_reset();
    console_reset();
  }
};

// Port numbers far above any this machine has (never COM1 to COM4).
TEST_F(SerialWin32Device, PortThatIsNotThereFailsWithTheSystemCode) {
  SerialDevice& device = serial_platform_device();
  for (uint32_t number : {200u, 256u}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(device.open(serial_port_path(number).c_str())) << number;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << number;
    // Closing the never opened port keeps the code for the report.
    device.close();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << number;
  }
}

TEST_F(SerialWin32Device, FailedOpenIsReportedWithTheSystemText) {
  KeyPipe keys;
  keys.press();  // one attempt, then the open loop gives up
  testing::internal::CaptureStdout();
  EXPECT_FALSE(com_configure(200));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error COM200 " + system_error_text(ERROR_FILE_NOT_FOUND));
}

TEST_F(SerialWin32Device, RestartOfAPortNoDeviceIsNamedAfterFindsNothing) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(serial_platform_device().reset(serial_port_path(200).c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Needs a COM port that Wine maps onto a pseudo terminal whose master is held open, such as
// the one of `bootnode --pty --link $WINEPREFIX/dosdevices/com7`, named by its number.
TEST_F(SerialWin32Device, PseudoTerminalUnderWineTakesEveryOperation) {
  const char* number = std::getenv("BOOT_TEST_PTY_COM");
  if (number == nullptr || number[0] == '\0') {
    GTEST_SKIP() << "BOOT_TEST_PTY_COM unset: no COM port mapped onto a pty to try";
  }
  SerialDevice& device = serial_platform_device();
  ASSERT_TRUE(device.open(serial_port_path(std::strtoul(number, nullptr, 10)).c_str()))
      << system_error_text(GetLastError());
  // A pty keeps no parity bit: asking for the same parity twice changes nothing, which the
  // C library under Wine refuses. Each parity is asked for twice in a row.
  for (Parity parity : {Parity::space, Parity::space, Parity::mark, Parity::mark, Parity::space}) {
    EXPECT_TRUE(device.apply(parity))
        << (parity == Parity::mark ? "mark: " : "space: ") << system_error_text(GetLastError());
  }
  EXPECT_TRUE(device.set_timeouts());
  EXPECT_TRUE(device.purge());

  // Nothing comes: the read gives up after its 100 ms.
  uint8_t byte = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device.read_byte(&byte), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  uint32_t flags = 0xFFFF;
  EXPECT_TRUE(device.take_line_errors(&flags));
  EXPECT_EQ(flags, 0u);

  // Last, so that whatever a node on the other side makes of it comes too late to be read.
  const uint8_t bytes[] = {0xA5, 0x5A};
  EXPECT_EQ(device.write(bytes, 1), 1);
  EXPECT_TRUE(device.drain(100381));
  EXPECT_EQ(device.write(bytes + 1, 0), 0);  // the rest of a one-byte record
  EXPECT_TRUE(device.drain(100381));
  device.close();
}

// A flush that never ends (a pipe whose reader takes nothing stands in for a wedged
// adapter) is cancelled at its time-out; one with nothing to wait for returns at once.
TEST(SerialWin32Flush, AFlushThatNeverEndsIsCancelledAtItsTimeOut) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  EXPECT_TRUE(serial_win32_flush(write_end, 300000));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(write_end, "abc", 3, &written, nullptr));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(serial_win32_flush(write_end, 300000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 20000);  // generous for a loaded host; a wedged flush never ends alone
  CloseHandle(read_end);
  CloseHandle(write_end);
}

}  // namespace
