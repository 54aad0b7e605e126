// A SerialDevice that records every operation with the parity in force (the ninth bit a
// written byte carries) and a monotonic timestamp, and fails operations on request.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "link/serial_device.h"

class FakeSerialDevice : public SerialDevice {
 public:
  enum class Call {
    open,
    close,
    apply,
    set_timeouts,
    write,
    drain,
    read_byte,
    take_line_errors,
    purge,
    reset,
    pause
  };

  struct Op {
    Call call;
    Parity parity;  // in force when the call was made (for apply: the one asked for)
    int64_t at_ns;  // steady clock
    std::string path;
    std::vector<uint8_t> bytes;
    uint32_t value = 0;  // pause: milliseconds; write: bytes taken of those asked
  };

  FakeSerialDevice();   // installs itself as the serial port's device
  ~FakeSerialDevice();  // puts the platform device back

  // After `after` more calls of `call` succeed, the next `times` fail with `error` (times < 0:
  // every call from then on).
  void fail(Call call, int error, int times = 1, int after = 0);
  // A byte to be read, with the line-error flags it comes with. Nothing queued: silence.
  void queue_byte(uint8_t byte, uint32_t flags = 0);
  // At most this many bytes go out per write (a write time-out); -1 for no limit.
  int write_limit = -1;
  // What reset() answers.
  bool reset_found = false;
  // Called at every pause, with the number of pauses so far (1 for the first).
  std::function<void(size_t)> on_pause;

  const std::vector<Op>& ops() const { return ops_; }
  std::vector<Call> calls() const;
  // The operations as text, one word group each, joined by " | ": "open /dev/ttyS2",
  // "apply mark", "write 01 02 (mark)", "pause 100", ...
  std::string trace() const;
  size_t count(Call call) const;
  bool is_open() const { return open_; }
  Parity parity() const { return parity_; }
  void clear_ops() { ops_.clear(); }
  // Back to a closed device with no script and no record.
  void clear();

  bool open(const char* path) override;
  void close() override;
  bool apply(Parity parity) override;
  bool set_timeouts() override;
  int write(const uint8_t* bytes, uint32_t count) override;
  bool drain(uint32_t timeout_us) override;
  // The time-out the last drain was given.
  uint32_t drain_timeout_us() const { return drain_timeout_us_; }
  int read_byte(uint8_t* dst) override;
  bool take_line_errors(uint32_t* flags) override;
  bool purge() override;
  bool reset(const char* path) override;
  void pause_ms(uint32_t ms) override;

 private:
  Op& record(Call call);
  uint32_t drain_timeout_us_ = 0;
  bool failing(Call call);  // consumes one scripted failure and sets errno

  struct Failure {
    int error;
    int times;
    int after;
  };
  struct Incoming {
    uint8_t byte;
    uint32_t flags;
  };
  std::vector<Op> ops_;
  std::map<Call, Failure> failures_;
  std::deque<Incoming> incoming_;
  uint32_t last_flags_ = 0;
  bool open_ = false;
  Parity parity_ = Parity::space;
  size_t pauses_ = 0;
};
