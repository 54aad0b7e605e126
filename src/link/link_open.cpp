#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "app/options.h"
#include "link/console.h"
#include "link/link.h"
#include "link/net.h"
#include "link/serial.h"

namespace {

bool open_network(const char* spec) {
  link_mode = LinkMode::network;
  std::printf("Connect...");
  // The endpoint buffer holds 31 characters; a longer text would be cut into another
  // address, so it is refused instead.
  if (std::strlen(spec) >= ENDPOINT_TEXT_SIZE) return false;
  static char endpoint[ENDPOINT_TEXT_SIZE];
  std::strcpy(endpoint, spec);
  if (!net_open(endpoint)) return false;
  std::printf("%s\n", endpoint);
  link_set_transport(&net_transport());
  return true;
}

bool open_serial(const char* spec) {
  link_mode = LinkMode::serial;
  bool opened = spec[0] == '/' ? com_configure_path(spec)
                               : com_configure(static_cast<uint32_t>(std::atoi(spec)));
  if (!opened) return false;
  link_set_transport(&serial_transport());
  return true;
}

}  // namespace

bool link_open() {
  const char* spec = options.port_spec;
  bool network = std::strpbrk(spec, ".:") != nullptr && spec[0] != '/';
  if (!(network ? open_network(spec) : open_serial(spec))) return false;
  std::srand(elapsed_us());
  return true;
}
