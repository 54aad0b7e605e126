// How an endpoint text reads: host part, port part, transport. No sockets here.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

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

uint32_t parse_port(const char* text) {
  if (text == nullptr) return 0;
  const char* colon = std::strchr(text, ':');
  return colon == nullptr ? 0 : text_to_u32(colon + 1);
}
