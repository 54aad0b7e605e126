// Pieces of the Windows serial device that tests reach directly: the line settings and
// their check, port names, the pseudo terminal that Wine may stand in for a COM port, and
// the search for the port's device to restart.
//
// Not to be included together with link/serial.h before it: <windows.h> defines the CE_*
// line-error flags as macros, with the values serial.h gives its constants of those names.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "link/serial_device.h"

// The line: 28800 baud, 8 data bits, parity as the ninth bit, one stop bit, parity errors
// flagged, no flow control; every other field 0.
DCB serial_win32_dcb(Parity parity);

// A one-byte read returns as soon as a byte is there, or empty after 100 ms; a write of
// any length must be done within 100 ms.
COMMTIMEOUTS serial_win32_timeouts();

// True when the settings a driver reports after applying serial_win32_dcb(wanted) still
// carry the ninth bit and let every byte through. A pseudo terminal has neither a rate nor
// a parity bit; of it only the character format and the absence of flow control count.
bool serial_win32_line_held(Parity wanted, const DCB& got, bool pseudo_terminal);

// The port name a device path stands for: "COM5" for "\\.\COM5"; other text as it is.
std::string serial_win32_port_name(const char* path);

// True for the name, relative to its volume, of a Unix pseudo terminal ("\dev\pts\3") as
// Wine reports it for the file behind a COM port it maps onto one.
bool serial_win32_pty_file_name(const std::wstring& name);

// The present devices of the Ports class, one member at a time, as the restart walks them.
// Each call that fails leaves its code for GetLastError.
class PortDevices {
 public:
  virtual ~PortDevices() = default;
  // Builds the list; false when it cannot be built.
  virtual bool list() = 0;
  // Makes member `index` the current one; false past the last.
  virtual bool select(uint32_t index) = 0;
  // Opens the current member's device key for reading.
  virtual bool open_key() = 0;
  // RegQueryValueExA of "PortName" from the open key into `value`, which has room for
  // *size bytes: ERROR_SUCCESS or the registry's error code.
  virtual LONG read_port_name(char* value, DWORD* size) = 0;
  // Asks the class installer to restart the current member; the outcome is not known.
  virtual void restart() = 0;
  virtual void close_key() = 0;
  virtual void destroy_list() = 0;
};

// Restarts the first present port device whose "PortName" equals `name` (exactly, case
// included); true when there was one. A list that cannot be built, a device key that cannot
// be opened or a "PortName" that does not fit 7 bytes ends the process with status 1.
bool serial_win32_restart_port(PortDevices& devices, const char* name);

// The device installer's list (SetupDi functions and the registry).
PortDevices& serial_win32_port_devices();

// FlushFileBuffers on `handle`, cancelled once `timeout_us` has passed (false, with
// ERROR_TIMEOUT): how a COM port's drain is bounded.
bool serial_win32_flush(HANDLE handle, uint32_t timeout_us);
