// Shared by the benchmark's reference peers: boot images as record lists, and the
// acknowledgement a node sends for a record. Written apart from the tool and the simulated
// node so that the reference side owes nothing to either.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The records of a stored image, bodies in their sent form, one after the other.
struct RecordList {
  std::vector<uint8_t> bodies;
  std::vector<uint32_t> offsets;  // start of each body in `bodies`
  std::vector<uint32_t> lengths;
  size_t count() const { return lengths.size(); }
  const uint8_t* body(size_t i) const { return bodies.data() + offsets[i]; }
};

inline uint8_t reverse_byte(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>* out);

// False (with a reason) when the image is empty or a record is empty or runs past the end.
bool load_records(const std::string& path, RecordList* out, std::string* error);

// Bytes of the acknowledgement of a record of `length` body bytes: 1 + 4 for a 5-byte
// record, 1 + 5 otherwise.
inline size_t ack_size(uint32_t length) {
  return length == 5 ? 5 : 6;
}

// A valid acknowledgement: first byte `first` (not 0xFF), filler, then the check value
// masked as byte N of a frame whose first byte is `first`.
std::vector<uint8_t> make_ack(uint32_t length, uint8_t first);

// Microseconds on the monotonic clock.
int64_t now_us();

// Writes `text` to `path` through a temporary file, so a reader never sees half of it.
bool write_ready_file(const std::string& path, const std::string& text);

}  // namespace bench
