#include "app/run.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "app/build_year.h"
#include "app/options.h"
#include "app/version.h"
#include "protocol/download.h"

const char DEFAULT_TITLE[] = "PIC18 Boot Loader. REV1";

namespace {

constexpr int FIRST_YEAR = 2026;

// The run's buffers live until the process ends (options point into the option text, the
// download rewrites the image) and are never freed. Listing them here keeps them reachable,
// so that a leak checker at exit does not count them.
void keep(const void* buffer) {
  static auto* const kept = new std::vector<const void*>;
  kept->push_back(buffer);
}

// A resource's text is its bytes up to the first zero or its end. The copy gets its own
// terminator.
char* resource_text(const RunSteps& steps, const char* name) {
  LoadedBuffer resource;
  if (!steps.builtin_load(name, &resource) || resource.data == nullptr) return nullptr;
  keep(resource.data);
  auto* text = new (std::nothrow) char[static_cast<size_t>(resource.size) + 1];
  if (text == nullptr) return nullptr;
  keep(text);
  std::memcpy(text, resource.data, resource.size);
  text[resource.size] = '\0';
  return text;
}

void print_title_line(const RunSteps& steps) {
  const char* title = resource_text(steps, "TITLE");
  if (title == nullptr || title[0] == '\0') title = DEFAULT_TITLE;
  std::printf("%s - boot %s (c) the boot authors %d-%d\n", title, BOOT_VERSION, FIRST_YEAR,
              BOOT_BUILD_YEAR);
}

bool load_image(const RunSteps& steps, LoadedBuffer* image) {
  const bool loaded = options.boot_path != nullptr ? steps.file_load(options.boot_path, image)
                                                   : steps.builtin_load("BOOTFILE", image);
  if (loaded) keep(image->data);
  // A record that runs past the end, or an empty one, is never sent: refuse the image.
  return loaded && image->data != nullptr && boot_image_valid(image->data, image->size);
}

}  // namespace

int run_sequence(int argc, char** argv, const RunSteps& steps) {
  print_title_line(steps);

  char* builtin_options = resource_text(steps, "CMDLINE");
  if (builtin_options != nullptr && !opt_parse_text(builtin_options)) return 1;

  if (!opt_parse_args(argc, argv)) {
    std::printf("%s", USAGE_TEXT);
    return 1;
  }

  if (!steps.link_open()) {
    std::printf("Can't Open COM%s\n", options.port_spec);
    return 1;
  }

  if (options.family != 0) {
    std::printf("Check Device...");
    if (!steps.dev_check()) {
      std::printf("Error\n");
      return 1;
    }
    std::printf("Ok\nOpen ISP...");
    if (!steps.dev_open()) {
      std::printf("Error\n");
      return 1;
    }
    std::printf("Ok\n");
  }

  LoadedBuffer image;
  if (!load_image(steps, &image)) {
    std::printf("Can't Load Source\n");
    return 1;
  }

  std::printf("Download Memory...");
  if (!steps.download_image(image.data, image.size)) {
    std::printf("Error\n");
    return 1;
  }
  std::printf("Ok  \n");

  if (options.verbose) {
    std::printf("Transaction: all=%u, err=%u\n", steps.txn_all(), steps.txn_err());
  }
  return 0;
}
