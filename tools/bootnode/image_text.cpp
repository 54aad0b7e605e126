#include "bootnode/image_text.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace bootnode {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool decode_image(const Bytes& stored, std::vector<Bytes>* records, std::string* error) {
  records->clear();
  size_t pos = 0;
  while (pos < stored.size()) {
    const size_t length = reverse_bits(stored[pos]);
    if (stored.size() - pos - 1 < length) {
      *error = "record " + std::to_string(records->size() + 1) + " at offset " +
               std::to_string(pos) + " claims " + std::to_string(length) + " bytes, " +
               std::to_string(stored.size() - pos - 1) + " remain";
      return false;
    }
    Bytes body;
    for (size_t i = 0; i < length; ++i) body.push_back(reverse_bits(stored[pos + 1 + i]));
    records->push_back(std::move(body));
    pos += 1 + length;
  }
  return true;
}

Bytes encode_image(const std::vector<Bytes>& records) {
  Bytes stored;
  for (const Bytes& body : records) {
    stored.push_back(reverse_bits(static_cast<uint8_t>(body.size())));
    for (uint8_t b : body) stored.push_back(reverse_bits(b));
  }
  return stored;
}

bool parse_image_text(const std::string& text, std::vector<Bytes>* records, std::string* error) {
  records->clear();
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);

    Bytes body;
    int high = -1;
    bool any = false;
    for (char c : line) {
      if (c == ' ' || c == '\t' || c == '\r') continue;
      const int digit = hex_digit(c);
      if (digit < 0) {
        *error = "line " + std::to_string(line_no) + ": '" + std::string(1, c) +
                 "' is no hexadecimal digit";
        return false;
      }
      any = true;
      if (high < 0) {
        high = digit;
      } else {
        body.push_back(static_cast<uint8_t>(high << 4 | digit));
        high = -1;
      }
    }
    if (!any) continue;
    if (high >= 0) {
      *error = "line " + std::to_string(line_no) + ": odd number of hexadecimal digits";
      return false;
    }
    if (body.size() > 255) {
      *error = "line " + std::to_string(line_no) + ": " + std::to_string(body.size()) +
               " bytes, a record holds at most 255";
      return false;
    }
    records->push_back(std::move(body));
  }
  return true;
}

std::string format_image_text(const std::vector<Bytes>& records) {
  std::string text;
  for (const Bytes& body : records) text += hex_bytes(body) + "\n";
  return text;
}

void append_hex(std::string* text, const uint8_t* bytes, size_t count) {
  // By table: the node formats every byte it logs, so this is on its per-record path.
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  if (count == 0) return;
  size_t at = text->size();
  text->resize(at + count * 3 - 1);
  char* out = text->data() + at;
  for (size_t i = 0; i < count; ++i) {
    if (i) *out++ = ' ';
    *out++ = DIGITS[bytes[i] >> 4];
    *out++ = DIGITS[bytes[i] & 0x0F];
  }
}

std::string hex_bytes(const uint8_t* bytes, size_t count) {
  std::string text;
  append_hex(&text, bytes, count);
  return text;
}

bool read_file(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == 0) errno = ENOENT;
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace bootnode
