#include "common/number.h"

namespace {

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Value of `c` as a digit, or 36 when it is none.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

}  // namespace

uint32_t text_to_u32(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;  // the leading 0 is itself a digit, so "0x" without digits reads as 0
  }
  uint64_t value = 0;
  bool overflow = false;
  for (unsigned d; (d = digit_value(*p)) < base; ++p) {
    value = value * base + d;
    if (value > UINT32_MAX) {
      overflow = true;
      value = UINT32_MAX;  // keep the arithmetic bounded; the rest is still consumed
    }
  }
  if (overflow) return UINT32_MAX;  // also for a negative overflow, as strtoul does
  uint32_t result = static_cast<uint32_t>(value);
  return negative ? static_cast<uint32_t>(0u - result) : result;
}
