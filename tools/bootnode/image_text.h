// Boot images as the node and mkimage see them: the stored (bit-reversed) form, and a text
// source with one record per line.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bootnode/node_codec.h"

namespace bootnode {

// Splits a stored image into record bodies in their sent form. Fails (with a reason) when a
// record runs past the end of the image.
bool decode_image(const Bytes& stored, std::vector<Bytes>* records, std::string* error);

// The stored form of the records: bit-reversed length, then the bit-reversed body.
// Every record must hold 0 to 255 bytes.
Bytes encode_image(const std::vector<Bytes>& records);

// Text source: one record per line as hexadecimal byte pairs, separated by blanks or not;
// "#" starts a comment; lines without digits are skipped (so no record is empty). Fails
// with "line N: reason" for a bad digit, an odd digit count or more than 255 bytes.
bool parse_image_text(const std::string& text, std::vector<Bytes>* records, std::string* error);

// The records as text source, one line each, bytes as upper-case pairs joined by blanks.
std::string format_image_text(const std::vector<Bytes>& records);

// "01 02 0A".
std::string hex_bytes(const uint8_t* bytes, size_t count);
// The same, appended to `text`.
void append_hex(std::string* text, const uint8_t* bytes, size_t count);
inline std::string hex_bytes(const Bytes& bytes) {
  return hex_bytes(bytes.data(), bytes.size());
}

// Reads or writes a whole file; false with errno set on failure.
bool read_file(const std::string& path, Bytes* out);
bool write_file(const std::string& path, const Bytes& data);

}  // namespace bootnode
