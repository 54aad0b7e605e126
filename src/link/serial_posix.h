// Pieces of the Linux serial device that tests reach directly: the decoder of the tty
// layer's parity marks, the check of the settings a driver kept, and the device restart.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "link/serial_device.h"

// Line errors the driver counted (TIOCGICOUNT), as increments since the previous reading.
struct LineCounts {
  uint32_t parity = 0;
  uint32_t frame = 0;
  uint32_t brk = 0;
  uint32_t overrun = 0;
  uint32_t buf_overrun = 0;
};

// Turns the byte stream of a tty with INPCK and PARMRK back into bytes with line-error
// flags: 0xFF 0x00 X is byte X received with an error (0xFF 0x00 0x00 may be a break),
// 0xFF 0xFF is the data byte 0xFF. Which error an escaped byte carries comes from the
// driver's counters when it keeps them; without them an escaped byte is a parity error,
// which is what a byte with its ninth bit set under space parity is.
class LineDecoder {
 public:
  static constexpr size_t CAPACITY = 256;

  size_t room() const { return CAPACITY - (end_ - begin_); }
  // Appends raw bytes as read from the tty; at most room() of them.
  void feed(const uint8_t* bytes, size_t count);
  // The driver keeps counters: from now on escaped bytes are classified by count_errors.
  void use_counts(bool on) { counted_ = on; }
  void count_errors(const LineCounts& increments);
  // Takes the next complete byte; false while the queue is empty or ends inside an escape.
  bool next(uint8_t* byte);
  // CE_* flags of the byte next() returned last, and of overruns counted since then.
  uint32_t take_flags();
  // Input purged: the queued bytes and the errors counted for them are gone.
  void clear();

 private:
  uint8_t raw_[CAPACITY] = {};
  size_t begin_ = 0;
  size_t end_ = 0;
  bool counted_ = false;
  LineCounts pending_;
  bool last_escaped_ = false;
  uint8_t last_byte_ = 0;
};

// Line settings as read back from the driver after applying them.
struct LineReadback {
  bool cs8;
  bool parity_enabled;
  bool stick_parity;  // CMSPAR: mark or space instead of odd or even
  bool odd;           // with stick parity: mark
  bool two_stop_bits;
  bool hardware_flow;
  uint32_t speed;
  bool pseudo_terminal;  // a pty has no line and always clears PARENB
};

// True when the driver kept what the ninth-bit scheme needs for `wanted`.
bool line_settings_held(Parity wanted, const LineReadback& got);

// Restarts the USB device behind the tty at `dev_path`, looking it up under
// `sys_root`/class/tty. False for a tty that is absent or not on USB. A class listing that
// cannot be opened, or a port device that cannot be resolved, ends the process.
bool serial_restart_tty(const char* sys_root, const char* dev_path);

// Repeats `call`, a blocking system call that a signal interrupts (returning -1 with EINTR),
// until it returns 0 or fails otherwise. A timer signal breaks its wait every 20 ms to look
// at the clock and the key: false with ETIME once `timeout_us` has passed, with EINTR when a
// key is pressed.
bool run_interruptible(const std::function<int()>& call, uint32_t timeout_us);

// A separate device object, for tests that need a second opener of the same port.
std::unique_ptr<SerialDevice> serial_posix_device();
