// How an endpoint text reads: host part, port part, transport. No sockets here.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/number.h"
#include "link/net.h"

bool endpoint_is_tcp(const char* text) {
  return text != nullptr && std::strpbrk(text, "tT") != nullptr;
}

uint32_t parse_host(const char* text) {
  if (text == nullptr || text[0] == ':') return 0;
  // Only numeric forms count; a name (or a stray 't') gives inet_addr's all-ones failure value.
  std::string host(text, std::strcspn(text, ":"));
  return ntohl(inet_addr(host.c_str()));
}

namespace {

// Whether `host` is one of the numeric forms (a, a.b, a.b.c, a.b.c.d; each part decimal,
// 0x hexadecimal or 0 octal; the last part fills the bytes left) that inet_addr reads as
// 255.255.255.255.
bool names_all_ones(const std::string& host) {
  const char* p = host.c_str();
  uint64_t parts[4];
  int count = 0;
  for (;;) {
    if (count == 4 || std::isdigit(static_cast<unsigned char>(*p)) == 0) return false;
    char* end = nullptr;
    parts[count++] = std::strtoull(p, &end, 0);
    if (*end == '.') {
      p = end + 1;
      continue;
    }
    if (*end != '\0' && std::isspace(static_cast<unsigned char>(*end)) == 0) return false;
    break;
  }
  for (int i = 0; i + 1 < count; ++i)
    if (parts[i] != 0xFF) return false;
  return parts[count - 1] == (uint64_t{0xFFFFFFFF} >> (8 * (count - 1)));
}

}  // namespace

bool host_readable(const char* text) {
  if (text == nullptr || text[0] == ':') return true;
  // inet_addr fails with the all-ones address itself: only the text tells the two apart.
  return parse_host(text) != 0xFFFFFFFF ||
         names_all_ones(std::string(text, std::strcspn(text, ":")));
}

uint32_t parse_port(const char* text) {
  if (text == nullptr) return 0;
  const char* colon = std::strchr(text, ':');
  return colon == nullptr ? 0 : text_to_u32(colon + 1);
}
