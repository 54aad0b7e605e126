// bench_image: writes a boot image of mixed record classes for the benchmarks.
// A third of the records are 5-byte records, a third 9-byte records, the rest of other
// lengths (2 to 255). The simulated node tells records from command frames by their look,
// and waits for a pause before it ends a unit that could still become a frame; records that
// read as a frame (or the start of one) are drawn again, so the node answers every record as
// soon as it is whole. One-byte records are left out for the same reason.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bootnode/node_codec.h"

namespace {

const char USAGE[] =
    "Usage: bench_image (--records N | --bytes SIZE) [--seed S] IMAGE\n"
    "Writes a stored boot image of N records, or of exactly SIZE bytes, with mixed record\n"
    "classes (5-byte, 9-byte and other lengths), the same for the same seed.\n";

using Rng = std::mt19937;

uint32_t draw_length(Rng& rng) {
  switch (rng() % 3) {
    case 0:
      return 5;
    case 1:
      return 9;
    default:
      for (;;) {
        const uint32_t length = 2 + rng() % 254;
        if (length != 5 && length != 9) return length;
      }
  }
}

void add_record(Rng& rng, uint32_t length, std::vector<uint8_t>* image) {
  std::vector<uint8_t> body(length);
  do {
    for (uint8_t& b : body) b = static_cast<uint8_t>(rng());
  } while (bootnode::classify_unit(body.data(), body.size()) != bootnode::UnitShape::record);
  image->push_back(bench::reverse_byte(static_cast<uint8_t>(length)));
  for (uint8_t b : body) image->push_back(bench::reverse_byte(b));
}

bool to_number(const char* text, unsigned long long* out) {
  char* end = nullptr;
  *out = std::strtoull(text, &end, 0);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long records = 0, bytes = 0, seed = 1;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(arg, "--records") && has_value && to_number(argv[i + 1], &records)) {
      ++i;
    } else if (!std::strcmp(arg, "--bytes") && has_value && to_number(argv[i + 1], &bytes)) {
      ++i;
    } else if (!std::strcmp(arg, "--seed") && has_value && to_number(argv[i + 1], &seed)) {
      ++i;
    } else if (arg[0] != '-' && path == nullptr) {
      path = arg;
    } else {
      std::fputs(USAGE, stderr);
      return 2;
    }
  }
  if (path == nullptr || (records == 0) == (bytes == 0) || (bytes != 0 && bytes < 3)) {
    std::fputs(USAGE, stderr);
    return 2;
  }

  Rng rng(static_cast<Rng::result_type>(seed));
  std::vector<uint8_t> image;
  if (records != 0) {
    for (unsigned long long i = 0; i < records; ++i) add_record(rng, draw_length(rng), &image);
  } else {
    // Whole records up to the last few hundred bytes, then one or two that end exactly.
    while (bytes - image.size() > 2 * 256) add_record(rng, draw_length(rng), &image);
    uint64_t left = bytes - image.size();
    if (left > 256) {
      add_record(rng, static_cast<uint32_t>(left / 2 - 1), &image);
      left = bytes - image.size();
    }
    add_record(rng, static_cast<uint32_t>(left - 1), &image);
  }

  FILE* out = std::fopen(path, "wb");
  if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size() ||
      std::fclose(out) != 0) {
    std::perror(path);
    return 1;
  }
  return 0;
}
