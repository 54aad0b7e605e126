// The operating system's side of the serial port. serial.cpp holds the rules (retries,
// recovery, messages) over this interface; serial_posix.cpp implements it, and tests
// substitute a fake that records each operation.
#pragma once
#include <cstdint>
#include <string>

enum class Parity : uint8_t { space, mark };

// Every call that fails leaves the cause in errno for report_error.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  // Exclusive open of the device at `path`.
  virtual bool open(const char* path) = 0;
  virtual void close() = 0;
  // Applies 28800 baud, 8 data bits, one stop bit, no flow control, raw, the given parity;
  // reads the settings back and fails when the driver dropped one.
  virtual bool apply(Parity parity) = 0;
  // Read time-out 100 ms per byte, write time-out 100 ms in total.
  virtual bool set_timeouts() = 0;
  // Bytes written within the write time-out, or -1 on failure.
  virtual int write(const uint8_t* bytes, uint32_t count) = 0;
  // Returns once the output queue is empty; false when it is not empty within `timeout_us`,
  // or when a key is pressed first (a wedged adapter must not hold the tool).
  virtual bool drain(uint32_t timeout_us) = 0;
  // 1 with a byte, 0 when none came within the read time-out, -1 on failure.
  virtual int read_byte(uint8_t* dst) = 0;
  // Line-error flags (CE_*) gathered since the previous call, then cleared.
  virtual bool take_line_errors(uint32_t* flags) = 0;
  // Discards queued input and output.
  virtual bool purge() = 0;
  // Asks the system to restart the device behind `path`; true when one was found.
  virtual bool reset(const char* path) = 0;
  // The pauses of the open and recovery loops (a plain sleep; tests record them instead).
  virtual void pause_ms(uint32_t ms);
};

// This system's device path for port `number` (1..256).
std::string serial_port_path(uint32_t number);

SerialDevice& serial_platform_device();
// Tests: nullptr restores the platform device.
void serial_set_device(SerialDevice* device);
// Tests: back to the unconfigured state, with the platform device closed and in place.
void serial_reset();
