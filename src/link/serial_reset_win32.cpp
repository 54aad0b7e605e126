// Restart of a COM port's device through the device installer: a port that keeps failing
// to open may have hung in its driver, and a property change makes Windows start it afresh.
#include <windows.h>
// After <windows.h>, which it builds on.
#include <setupapi.h>

#include <cstdlib>
#include <cstring>

#include "link/console.h"
#include "link/serial_win32.h"

namespace {

// GUID_DEVCLASS_PORTS: serial and parallel ports.
constexpr GUID PORTS_CLASS = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The longest name, "COM256", with its terminator.
constexpr DWORD PORT_NAME_ROOM = 7;

bool invalid(HKEY key) {
  return reinterpret_cast<HANDLE>(key) == INVALID_HANDLE_VALUE;
}

class SetupDiPortDevices final : public PortDevices {
 public:
  bool list() override {
    set_ = SetupDiGetClassDevsA(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
    return set_ != INVALID_HANDLE_VALUE;
  }

  bool select(uint32_t index) override {
    member_ = SP_DEVINFO_DATA{};
    member_.cbSize = sizeof member_;
    return SetupDiEnumDeviceInfo(set_, index, &member_) != FALSE;
  }

  // Read access is all the search needs; asking for more would fail for every user without
  // administrator rights, and the search would end the process instead of the open retrying.
  bool open_key() override {
    key_ = SetupDiOpenDevRegKey(set_, &member_, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    return !invalid(key_);
  }

  LONG read_port_name(char* value, DWORD* size) override {
    return RegQueryValueExA(key_, "PortName", nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                            size);
  }

  void restart() override {
    SP_PROPCHANGE_PARAMS params{};
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = DICS_PROPCHANGE;
    params.Scope = DICS_FLAG_CONFIGSPECIFIC;
    params.HwProfile = 0;  // the current profile
    // Results not consulted: the restart is asked for, not awaited.
    if (SetupDiSetClassInstallParamsA(set_, &member_, &params.ClassInstallHeader, sizeof params))
      SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set_, &member_);
  }

  void close_key() override {
    if (!invalid(key_)) RegCloseKey(key_);
    key_ = static_cast<HKEY>(INVALID_HANDLE_VALUE);
  }

  void destroy_list() override {
    if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    set_ = INVALID_HANDLE_VALUE;
  }

 private:
  HDEVINFO set_ = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA member_{};
  HKEY key_ = static_cast<HKEY>(INVALID_HANDLE_VALUE);
};

}  // namespace

bool serial_win32_restart_port(PortDevices& devices, const char* name) {
  if (!devices.list()) {
    report_error("\nSetupDiGetClassDevs Error");
    std::exit(1);
  }
  bool found = false;
  for (uint32_t index = 0; !found && devices.select(index); ++index) {
    if (!devices.open_key()) {
      report_error("\nSetupDiOpenDevRegKey Error");
      std::exit(1);
    }
    // One byte more than the room given: a stored text without its terminator still ends.
    char value[PORT_NAME_ROOM + 1] = {};
    DWORD size = PORT_NAME_ROOM;
    LONG result = devices.read_port_name(value, &size);
    if (result != ERROR_SUCCESS) {
      // The registry returns its code instead of leaving it for GetLastError.
      SetLastError(static_cast<DWORD>(result));
      report_error("\nQuery PortName Error");
      std::exit(1);
    }
    if (std::strcmp(value, name) == 0) {
      found = true;
      devices.restart();
    }
    devices.close_key();
  }
  devices.destroy_list();
  return found;
}

PortDevices& serial_win32_port_devices() {
  static SetupDiPortDevices devices;
  return devices;
}
