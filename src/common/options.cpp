#include "common/options.h"

#include <cstring>

namespace {

constexpr uint8_t DEFAULT_PASSWORD[7] = {0x3B, 0x38, 0x36, 0x36, 0x88, 0x32, 0x35};

}  // namespace

Options options = {"1", 0, {0x3B, 0x38, 0x36, 0x36, 0x88, 0x32, 0x35}, 0, false, nullptr};

void options_reset() {
  options.port_spec = "1";
  options.node_address = 0;
  std::memcpy(options.password, DEFAULT_PASSWORD, sizeof options.password);
  options.family = 0;
  options.verbose = false;
  options.boot_path = nullptr;
}
