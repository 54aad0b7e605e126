// mkimage: turns a text list of boot records into the stored boot image form, and back.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bootnode/image_text.h"
#include "bootnode/node_codec.h"

namespace {

const char USAGE[] =
    "Usage: mkimage SOURCE.txt IMAGE        write the stored image of the records in SOURCE\n"
    "       mkimage --dump IMAGE            print the records of IMAGE as text source\n"
    "Source: one record per line, its bytes as hexadecimal pairs (blanks optional);\n"
    "'#' starts a comment. Records are stored bit-reversed, each after its bit-reversed length.\n";

// Prints the records to stdout before checking whether decoding succeeded, so whatever
// decode_image placed in records is shown even when it then reports an error and the exit status
// is 1.
int dump(const char* path) {
  bootnode::Bytes stored;
  std::vector<bootnode::Bytes> records;
  std::string error;
  if (!bootnode::read_file(path, &stored)) {
    std::fprintf(stderr, "mkimage: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  const bool whole = bootnode::decode_image(stored, &records, &error);
  std::fputs(bootnode::format_image_text(records).c_str(), stdout);
  if (!whole) {
    std::fprintf(stderr, "mkimage: %s: %s\n", path, error.c_str());
    return 1;
  }
  return 0;
}

// Checks run in order: parse, then non-empty, then command shape. The image file is written only
// after every record passes all of them, and any failure returns 1 without writing.
int build(const char* source_path, const char* image_path) {
  bootnode::Bytes source;
  if (!bootnode::read_file(source_path, &source)) {
    std::fprintf(stderr, "mkimage: %s: %s\n", source_path, std::strerror(errno));
    return 1;
  }
  std::vector<bootnode::Bytes> records;
  std::string error;
  if (!bootnode::parse_image_text(std::string(source.begin(), source.end()), &records, &error)) {
    std::fprintf(stderr, "mkimage: %s: %s\n", source_path, error.c_str());
    return 1;
  }
  if (records.empty()) {
    std::fprintf(stderr, "mkimage: %s: no records (the tool refuses an empty image)\n",
                 source_path);
    return 1;
  }
  // A node cuts units by their look: a record that reads as a command frame would be
  // answered as a command. Such a record cannot be told apart on a network link.
  for (size_t i = 0; i < records.size(); ++i) {
    const bootnode::Bytes& r = records[i];
    // The message counts records from one, so the third record in the source is reported as record
    // 3.
    if (bootnode::classify_unit(r.data(), r.size()) == bootnode::UnitShape::command) {
      std::fprintf(stderr, "mkimage: %s: record %zu reads as a command frame\n", source_path,
                   i + 1);
      return 1;
    }
  }
  if (!bootnode::write_file(image_path, bootnode::encode_image(records))) {
    std::fprintf(stderr, "mkimage: %s: %s\n", image_path, std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

// Exit status is 0 for help or success, 1 when dump or build fails, and 2 for any other argument
// list.
int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (argc == 3 && !std::strcmp(argv[1], "--dump")) return dump(argv[2]);
  // A first argument starting with '-' is never taken as a source path, so an unknown option such
  // as -x with two paths falls through to the usage text.
  if (argc == 3 && argv[1][0] != '-') return build(argv[1], argv[2]);
  std::fputs(USAGE, stderr);
  return 2;
}
