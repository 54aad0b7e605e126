// Prints what builtin_load finds among this program's own resources, one line per name
// given: "NAME SIZE HEX" or "NAME absent".
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "app/resources.h"

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  for (int i = 1; i < argc; ++i) {
    LoadedBuffer found;
    if (!builtin_load(argv[i], &found)) {
      std::printf("%s absent\n", argv[i]);
      continue;
    }
    std::printf("%s %u ", argv[i], found.size);
    for (uint32_t at = 0; at < found.size; ++at) std::printf("%02x", found.data[at]);
    std::printf("\n");
  }
  return 0;
}
