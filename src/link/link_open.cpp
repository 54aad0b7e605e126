#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "app/options.h"
#include "link/console.h"
#include "link/link.h"
#include "link/net.h"
#include "link/serial.h"

namespace {

bool open_network(const char* port_text) {
  link_mode = LinkMode::network;
  std::printf("Connect...");
  // The endpoint buffer holds 31 characters; a longer text would be cut into another
  // address, so it is refused instead.
  if (std::strlen(port_text) >= ENDPOINT_TEXT_SIZE) return false;
  static char endpoint[ENDPOINT_TEXT_SIZE];
  std::strcpy(endpoint, port_text);
  if (!net_open(endpoint)) return false;
  std::printf("%s\n", endpoint);
  link_set_transport(&net_transport());
  return true;
}

bool open_serial(const char* port_text) {
  link_mode = LinkMode::serial;
  bool opened = port_text[0] == '/' ? com_configure_path(port_text)
                               : com_configure(static_cast<uint32_t>(std::atoi(port_text)));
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
