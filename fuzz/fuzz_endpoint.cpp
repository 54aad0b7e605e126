// Endpoint text: transport, host part and port part against models of the rules. The
// input, cut at its first NUL, is the text, in an exactly sized heap block.
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "link/net.h"

namespace {

// inet_addr of the C library in use (glibc): one to four parts split by '.', each in C
// notation (0x hex, 0 octal, else decimal) and never above 32 bits; every part but the last
// is one byte, the last fills the remaining bytes; white space after the last part ends the
// text; anything else fails with the all-ones value. Result in host byte order.
uint32_t ref_inet_addr(const char* p) {
  constexpr uint32_t NONE = 0xFFFFFFFFu;
  uint32_t parts[4];
  int count = 0;
  uint64_t value;
  for (;;) {
    if (!ref_is_digit(*p)) return NONE;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && ref_hex_value(p[2]) >= 0) {
      base = 16;
      p += 2;
    } else if (p[0] == '0') {
      base = 8;
    }
    value = 0;
    bool too_big = false;
    for (int d; (d = ref_hex_value(*p)) >= 0 && static_cast<unsigned>(d) < base; ++p) {
      value = value * base + static_cast<unsigned>(d);
      if (value > 0xFFFFFFFFu) {
        too_big = true;
        value = 0x100000000ull;
      }
    }
    if (too_big) return NONE;
    if (*p != '.') break;
    if (count == 3 || value > 0xFF) return NONE;
    parts[count++] = static_cast<uint32_t>(value);
    ++p;
  }
  if (*p != '\0' && !ref_is_space(*p)) return NONE;
  const uint64_t last_max = 0xFFFFFFFFull >> (8 * count);
  if (value > last_max) return NONE;
  uint32_t addr = static_cast<uint32_t>(value);
  for (int i = 0; i < count; ++i) addr |= parts[i] << (24 - 8 * i);
  return addr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(!endpoint_is_tcp(nullptr));
  FUZZ_CHECK(parse_host(nullptr) == 0);
  FUZZ_CHECK(parse_port(nullptr) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<char[]> text(new char[length + 1]);
  std::memcpy(text.get(), data, length);
  text[length] = '\0';
  const char* t = text.get();

  bool tcp = false;
  for (size_t i = 0; i < length; ++i) tcp = tcp || t[i] == 't' || t[i] == 'T';
  FUZZ_CHECK(endpoint_is_tcp(t) == tcp);

  const char* colon = std::strchr(t, ':');
  uint32_t host = 0;
  if (t[0] != ':') {
    std::unique_ptr<char[]> host_text(new char[length + 1]);
    const size_t host_length = colon != nullptr ? static_cast<size_t>(colon - t) : length;
    std::memcpy(host_text.get(), t, host_length);
    host_text[host_length] = '\0';
    host = ref_inet_addr(host_text.get());
  }
  FUZZ_CHECK(parse_host(t) == host);

  FUZZ_CHECK(parse_port(t) == (colon != nullptr ? ref_text_to_u32(colon + 1) : 0));
  // The text is only read.
  FUZZ_CHECK(std::memcmp(t, data, length) == 0);
  return 0;
}
