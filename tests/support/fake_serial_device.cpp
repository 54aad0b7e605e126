#include "support/fake_serial_device.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "support/system_error.h"

FakeSerialDevice::FakeSerialDevice() {
  serial_set_device(this);
}

FakeSerialDevice::~FakeSerialDevice() {
  serial_set_device(nullptr);
}

void FakeSerialDevice::fail(Call call, int error, int times, int after) {
  failures_[call] = {error, times, after};
}

void FakeSerialDevice::queue_byte(uint8_t byte, uint32_t flags) {
  incoming_.push_back({byte, flags});
}

void FakeSerialDevice::clear() {
  write_limit = -1;
  reset_found = false;
  on_pause = nullptr;
  ops_.clear();
  failures_.clear();
  incoming_.clear();
  last_flags_ = 0;
  open_ = false;
  parity_ = Parity::space;
  pauses_ = 0;
}

std::vector<FakeSerialDevice::Call> FakeSerialDevice::calls() const {
  std::vector<Call> result;
  for (const Op& op : ops_) result.push_back(op.call);
  return result;
}

size_t FakeSerialDevice::count(Call call) const {
  size_t n = 0;
  for (const Op& op : ops_) n += op.call == call;
  return n;
}

FakeSerialDevice::Op& FakeSerialDevice::record(Call call) {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  ops_.push_back(
      {call, parity_, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), {}, {}});
  return ops_.back();
}

bool FakeSerialDevice::failing(Call call) {
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second.times == 0) return false;
  if (it->second.after > 0) {
    --it->second.after;
    return false;
  }
  if (it->second.times > 0) --it->second.times;
  set_system_error(it->second.error);
  return true;
}

bool FakeSerialDevice::open(const char* path) {
  record(Call::open).path = path;
  if (failing(Call::open)) return false;
  open_ = true;
  return true;
}

void FakeSerialDevice::close() {
  record(Call::close);
  open_ = false;
  // Nothing promises that errno survives a close; the failure must be reported before.
  set_system_error(EBADF);
}

bool FakeSerialDevice::apply(Parity parity) {
  record(Call::apply).parity = parity;
  if (failing(Call::apply)) return false;
  parity_ = parity;
  return true;
}

bool FakeSerialDevice::set_timeouts() {
  record(Call::set_timeouts);
  return !failing(Call::set_timeouts);
}

int FakeSerialDevice::write(const uint8_t* bytes, uint32_t count) {
  Op& op = record(Call::write);
  op.bytes.assign(bytes, bytes + count);
  if (failing(Call::write)) return -1;
  uint32_t taken = write_limit >= 0 && count > static_cast<uint32_t>(write_limit)
                       ? static_cast<uint32_t>(write_limit)
                       : count;
  op.value = taken;
  return static_cast<int>(taken);
}

bool FakeSerialDevice::drain(uint32_t timeout_us) {
  drain_timeout_us_ = timeout_us;
  record(Call::drain);
  return !failing(Call::drain);
}

int FakeSerialDevice::read_byte(uint8_t* dst) {
  Op& op = record(Call::read_byte);
  if (failing(Call::read_byte)) return -1;
  if (incoming_.empty()) return 0;
  *dst = incoming_.front().byte;
  last_flags_ = incoming_.front().flags;
  incoming_.pop_front();
  op.bytes.push_back(*dst);
  return 1;
}

bool FakeSerialDevice::take_line_errors(uint32_t* flags) {
  record(Call::take_line_errors);
  if (failing(Call::take_line_errors)) return false;
  *flags = last_flags_;
  last_flags_ = 0;
  return true;
}

bool FakeSerialDevice::purge() {
  record(Call::purge);
  if (failing(Call::purge)) return false;
  incoming_.clear();
  return true;
}

bool FakeSerialDevice::reset(const char* path) {
  record(Call::reset).path = path;
  return reset_found;
}

void FakeSerialDevice::pause_ms(uint32_t ms) {
  record(Call::pause).value = ms;
  ++pauses_;
  if (on_pause) on_pause(pauses_);
}

namespace {

const char* call_name(FakeSerialDevice::Call call) {
  using Call = FakeSerialDevice::Call;
  switch (call) {
    case Call::open:
      return "open";
    case Call::close:
      return "close";
    case Call::apply:
      return "apply";
    case Call::set_timeouts:
      return "set_timeouts";
    case Call::write:
      return "write";
    case Call::drain:
      return "drain";
    case Call::read_byte:
      return "read_byte";
    case Call::take_line_errors:
      return "take_line_errors";
    case Call::purge:
      return "purge";
    case Call::reset:
      return "reset";
    case Call::pause:
      return "pause";
  }
  return "?";
}

const char* parity_name(Parity parity) {
  return parity == Parity::mark ? "mark" : "space";
}

}  // namespace

std::string FakeSerialDevice::trace() const {
  std::string text;
  for (const Op& op : ops_) {
    if (!text.empty()) text += " | ";
    text += call_name(op.call);
    switch (op.call) {
      case Call::open:
      case Call::reset:
        text += ' ';  // two appends, not " " + path: GCC 12 -O2 sees a false -Wrestrict there
        text += op.path;
        break;
      case Call::apply:
        text += std::string(" ") + parity_name(op.parity);
        break;
      case Call::write:
        for (uint8_t b : op.bytes) {
          char hex[4];
          std::snprintf(hex, sizeof hex, " %02x", b);
          text += hex;
        }
        text += std::string(" (") + parity_name(op.parity) + ")";
        break;
      case Call::pause:
        text += ' ';
        text += std::to_string(op.value);
        break;
      default:
        break;
    }
  }
  return text;
}
