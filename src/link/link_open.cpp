#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/options.h"
#include "link/console.h"
#include "link/link.h"
#include "link/net.h"
#include "link/serial.h"

namespace {

// Read as atoi reads (blanks, a sign, digits up to the first other character, 0 for none),
// but a number beyond int's range names no port: atoi's overflow is undefined and in
// practice wraps such a text onto a small, real port number.
uint32_t port_number(const char* text) {
  const long long value = std::strtoll(text, nullptr, 10);
  if (value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<uint32_t>(static_cast<int>(value));
}

bool open_network(const char* port_text) {
  link_mode = LinkMode::network;
  // A host that does not convert would go to the all-ones address: nothing is sent at all.
  if (!host_readable(port_text)) return false;
  std::printf("Connect...");
  // The endpoint buffer holds 31 characters; a longer text would be cut into another
  // address, so it is refused instead.
  const size_t length = std::strlen(port_text);
  if (length >= ENDPOINT_TEXT_SIZE) return false;
  static char endpoint[ENDPOINT_TEXT_SIZE];
  std::memcpy(endpoint, port_text, length + 1);
  if (!net_open(endpoint)) return false;
  std::printf("%s\n", endpoint);
  link_set_transport(&net_transport());
  return true;
}

bool open_serial(const char* port_text) {
  link_mode = LinkMode::serial;
  bool opened =
      port_text[0] == '/' ? com_configure_path(port_text) : com_configure(port_number(port_text));
  if (!opened) return false;
  link_set_transport(&serial_transport());
  return true;
}

}  // namespace

bool link_open() {
  const char* port_text = options.port_spec;
  bool network = std::strpbrk(port_text, ".:") != nullptr && port_text[0] != '/';
  if (!(network ? open_network(port_text) : open_serial(port_text))) return false;
  std::srand(elapsed_us());
  return true;
}
