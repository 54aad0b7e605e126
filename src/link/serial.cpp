// The serial port's rules: open retries with device restarts, one recovery rule for every
// failure of an open port, and the ninth-bit frame send. The system side sits behind
// SerialDevice.
#include "link/serial.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "link/console.h"
#include "link/serial_device.h"

namespace {

constexpr uint32_t MAX_PORT_NUMBER = 256;
constexpr uint32_t ATTEMPTS_PER_RESET = 20;
constexpr uint32_t RETRY_PAUSE_MS = 100;
constexpr uint32_t WRITE_TIMEOUT_US = 100000;
// Start bit and 8 data bits and stop bit, plus the parity bit that carries the ninth bit.
constexpr uint32_t CHARACTER_BITS = 10 + 1;
constexpr uint32_t CHARACTER_US = CHARACTER_BITS * 1000000 / SERIAL_BAUD;
static_assert(CHARACTER_US == 381);

struct SerialPort {
  uint32_t number = 0;  // 0 when the port was given by its path
  std::string path;
  std::string name;  // how messages name the port: "COM3", or the path
  Parity parity = Parity::space;
};

SerialPort port;

// A drain ends within the write time-out and the bytes' own time on the line; longer, the
// adapter is wedged and the port is recovered like any failed port.
uint32_t drain_timeout_us(uint32_t count) {
  return WRITE_TIMEOUT_US + count * CHARACTER_US;
}
SerialDevice* device_override = nullptr;

SerialDevice& device() {
  return device_override != nullptr ? *device_override : serial_platform_device();
}

bool restart_port_device() {
  return port.number != 0 ? com_reset_port(port.number) : device().reset(port.path.c_str());
}

bool set_parity(Parity parity) {
  // Stored first: a reopen after a failed switch opens the port in the parity just asked for.
  port.parity = parity;
  if (!device().apply(parity)) {
    com_reopen();
    return false;
  }
  return true;
}

class SerialTransport : public Transport {
 public:
  bool send(const uint8_t* bytes, uint32_t count) override {
    if (count == 0) return false;  // a frame always has its marked first byte
    delay_us(FRAME_LEAD_US);
    // A failed purge or parity switch has already reopened the port; the send goes on.
    com_purge();
    com_mark_parity();
    if (!com_write_byte(bytes[0])) return false;
    com_space_parity();
    return com_write(bytes + 1, count - 1);
  }

  bool receive_byte(uint8_t* dst) override {
    // Under space parity a byte with its ninth bit set arrives as a parity error: keep it.
    uint32_t flags = com_read_byte(dst) & ~CE_RXPARITY;
    return flags == 0;
  }
};

}  // namespace

void SerialDevice::pause_ms(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool com_configure(uint32_t number) {
  if (number == 0 || number > MAX_PORT_NUMBER) return false;
  port.number = number;
  port.path = serial_port_path(number);
  port.name = "COM" + std::to_string(number);
  port.parity = Parity::space;
  return com_open();
}

bool com_configure_path(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  port.number = 0;
  port.path = path;
  port.name = path;
  port.parity = Parity::space;
  return com_open();
}

bool com_open() {
  SerialDevice& dev = device();
  uint32_t attempts = 0;
  for (;;) {
    if (dev.open(port.path.c_str()) && dev.apply(port.parity) && dev.set_timeouts()) return true;
    report_error("Error %s", port.name.c_str());
    dev.close();
    if (key_pressed()) return false;
    dev.pause_ms(RETRY_PAUSE_MS);
    if (++attempts == ATTEMPTS_PER_RESET) {
      attempts = 0;
      if (restart_port_device()) std::printf("Reset %s\n", port.name.c_str());
    }
  }
}

void com_reopen() {
  report_error("\nError %s", port.name.c_str());
  SerialDevice& dev = device();
  dev.close();
  dev.pause_ms(RETRY_PAUSE_MS);
  if (!com_open()) std::exit(1);
}

bool com_write_byte(uint8_t byte) {
  SerialDevice& dev = device();
  int written = dev.write(&byte, 1);
  if (written < 0) {
    com_reopen();
    return false;
  }
  if (written != 1) return false;  // write time-out: no message, the port stays open
  if (!dev.drain(drain_timeout_us(1))) {
    com_reopen();
    return false;
  }
  // The drain returns while the last character may still be shifting out; the parity
  // must not change before it has left the line.
  delay_us(CHARACTER_US);
  return true;
}

bool com_write(const uint8_t* bytes, uint32_t count) {
  SerialDevice& dev = device();
  int written = dev.write(bytes, count);
  if (written < 0) {
    com_reopen();
    return false;
  }
  if (static_cast<uint32_t>(written) != count) return false;
  if (!dev.drain(drain_timeout_us(count))) {
    com_reopen();
    return false;
  }
  return true;
}

uint32_t com_read_byte(uint8_t* dst) {
  SerialDevice& dev = device();
  int got = dev.read_byte(dst);
  if (got < 0) {
    com_reopen();
    return COM_NO_BYTE;
  }
  if (got == 0) return COM_NO_BYTE;
  uint32_t flags = 0;
  if (!dev.take_line_errors(&flags)) {
    // The byte's flags are unknown: drop it like a byte with a line error.
    com_reopen();
    return COM_NO_BYTE;
  }
  return flags;
}

bool com_purge() {
  if (!device().purge()) {
    com_reopen();
    return false;
  }
  return true;
}

bool com_mark_parity() {
  return set_parity(Parity::mark);
}

bool com_space_parity() {
  return set_parity(Parity::space);
}

bool com_reset_port(uint32_t number) {
  return device().reset(serial_port_path(number).c_str());
}

Transport& serial_transport() {
  static SerialTransport transport;
  return transport;
}

void serial_set_device(SerialDevice* device) {
  device_override = device;
}

void serial_reset() {
  serial_platform_device().close();
  device_override = nullptr;
  port = SerialPort{};
}
