/*
 * Loads a stored image into a RecordList, builds acknowledgements, and supplies a clock and an
 * all-or-nothing file writer for the reference peers. An image is a run of units, each a length
 * byte followed by that many body bytes, with every byte stored bit-reversed; load_records undoes
 * the reversal so the bodies hold the sent form.
 */
#include "bench_common.h"

#include <cstdio>
#include <ctime>

namespace bench {

bool read_whole_file(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  // A read error also ends the loop, and ferror tells it apart from end of file.
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool load_records(const std::string& path, RecordList* out, std::string* error) {
  std::vector<uint8_t> stored;
  if (!read_whole_file(path, &stored)) {
    *error = path + ": cannot read";
    return false;
  }
  if (stored.empty()) {
    *error = path + ": empty image";
    return false;
  }
  *out = RecordList{};
  // The whole image size bounds the bodies from above, since each record also spends a length
  // byte; the resize at the end trims the unused tail.
  out->bodies.resize(stored.size());
  size_t at = 0;
  size_t used = 0;
  while (at < stored.size()) {
    const uint32_t length = reverse_byte(stored[at]);
    // The length must fit in the bytes after its length byte: with 10 stored bytes and at = 7,
    // only 2 remain, so a length of 3 fails.
    if (length == 0 || length > stored.size() - at - 1) {
      *error = path + ": record " + std::to_string(out->count() + 1) + " is empty or cut short";
      return false;
    }
    out->offsets.push_back(static_cast<uint32_t>(used));
    out->lengths.push_back(length);
    for (uint32_t i = 0; i < length; ++i) out->bodies[used++] = reverse_byte(stored[at + 1 + i]);
    at += 1 + length;
  }
  out->bodies.resize(used);
  return true;
}

std::vector<uint8_t> make_ack(uint32_t length, uint8_t first) {
  const uint32_t extra = length == 5 ? 4 : 5;
  const uint32_t check = length == 5 ? 0x0C : length == 9 ? 0xB3 : 0x4C;
  std::vector<uint8_t> ack(extra + 1, 0x55);
  ack[0] = first;
  // For length 5 and first 0x10: extra is 4, so (0x63 + 4 * 17) & 0xFF = 0xA7, and 0xA7 ^ 0x0C =
  // 0xAB.
  ack[extra] = static_cast<uint8_t>(((0x63 + extra * (first + 1u)) & 0xFF) ^ check);
  return ack;
}

int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool write_ready_file(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fputs(text.c_str(), f) >= 0;
  if (std::fclose(f) != 0 || !written) return false;
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace bench
