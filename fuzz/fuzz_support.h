// Shared by the fuzz targets: a hard check, an input reader, quiet stdout, a key that can be
// pressed and released, and reference models written apart from the product code.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "link/console.h"

using Bytes = std::vector<uint8_t>;

// A broken invariant stops the fuzzer with the input saved as a crash.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Reads the fuzzer's bytes front to back; past the end every read gives zeros.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
  // A chunk written as a two-byte big-endian length and its bytes; a length that runs
  // past the input takes what is left.
  Bytes chunk() {
    size_t length = static_cast<size_t>(byte()) << 8;
    length |= byte();
    if (length > size_ - pos_) length = size_ - pos_;
    Bytes out(data_ + pos_, data_ + pos_ + length);
    pos_ += length;
    return out;
  }
  bool done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The product prints its progress with printf; the fuzzer has no use for it.
inline void silence_stdout() {
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) std::abort();
  close(null_fd);
}

// The console's key source: a non-blocking pipe whose byte can be taken back.
class FuzzKey {
 public:
  FuzzKey() {
    if (pipe(fds_) != 0) std::abort();
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  }
  // console_reset() points the console back at stdin; call this after it.
  void install() const { console_set_key_fd(fds_[0]); }
  void press() {
    if (!pressed_ && write(fds_[1], "k", 1) == 1) pressed_ = true;
  }
  void release() {
    char c;
    while (read(fds_[0], &c, 1) == 1) {
    }
    pressed_ = false;
  }

 private:
  int fds_[2];
  bool pressed_ = false;
};

// CRC-8/MAXIM bit by bit, no table.
inline uint8_t ref_crc8(uint8_t crc, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      bool mix = ((crc ^ b) & 1) != 0;
      crc = static_cast<uint8_t>(crc >> 1);
      if (mix) crc ^= 0x8C;
      b = static_cast<uint8_t>(b >> 1);
    }
  }
  return crc;
}

inline uint8_t ref_reverse(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
  return r;
}

// The byte a node's record acknowledgement carries N places after its first byte c.
inline uint8_t ref_check_entry(uint32_t n, uint8_t k, uint8_t c) {
  return static_cast<uint8_t>(((0x63u + n * (c + 1u)) % 256u) ^ k);
}

inline bool ref_is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool ref_is_digit(char c) {
  return c >= '0' && c <= '9';
}

inline int ref_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unsigned 32-bit conversion with automatic base, as a 32-bit strtoul: white space, sign,
// prefix, digits; a magnitude above 32 bits saturates (whatever the sign), a minus sign
// otherwise negates modulo 2^32.
inline uint32_t ref_text_to_u32(const char* text) {
  const char* p = text;
  while (ref_is_space(*p)) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && ref_hex_value(p[2]) >= 0) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  unsigned __int128 magnitude = 0;
  for (;; ++p) {
    int d = ref_hex_value(*p);
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    // Once past 32 bits the exact value no longer matters.
    if (magnitude <= 0xFFFFFFFFu) magnitude = magnitude * base + static_cast<unsigned>(d);
  }
  if (magnitude > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  uint64_t v = static_cast<uint64_t>(magnitude);
  return static_cast<uint32_t>(negative ? (0x100000000ull - v) & 0xFFFFFFFFull : v);
}
