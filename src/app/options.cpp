#include "app/options.h"

#include <cstdio>
#include <cstring>

#include "common/number.h"

namespace {

// A leading "/" names a serial device by its path ("-/dev/ttyUSB0"), where devices have
// paths; Windows ports go by number only, so there it stays a bad option.
#ifdef _WIN32
constexpr bool DEVICE_PATHS = false;
#else
constexpr bool DEVICE_PATHS = true;
#endif

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Two hexadecimal characters per byte; the first byte position that holds nothing but
// white space ends the text and zeroes the bytes from there on.
void set_password(const char* text) {
  const size_t length = std::strlen(text);
  for (size_t j = 0; j < sizeof options.password; ++j) {
    const char* rest = length > 2 * j ? text + 2 * j : text + length;
    while (is_space(*rest)) ++rest;
    if (*rest == '\0') {
      std::memset(options.password + j, 0, sizeof options.password - j);
      return;
    }
    // A pair that does not start with a hexadecimal digit has no defined value: use 0.
    unsigned value = 0;
    // Two digits at most: the conversion cannot overflow.
    if (std::sscanf(text + 2 * j, "%2x", &value) != 1) value = 0;  // NOLINT(cert-err34-c)
    options.password[j] = static_cast<uint8_t>(value);
  }
}

bool apply_argument(char* arg) {
  if (arg[0] != '-') {
    options.boot_path = arg;
    return true;
  }
  const char letter = arg[1];
  if ((letter >= '0' && letter <= '9') || (letter == '/' && DEVICE_PATHS)) {
    options.port_spec = arg + 1;
    return true;
  }
  switch (letter) {
    case 'n':
      options.node_address = text_to_u32(arg + 2);
      return true;
    case 'f':
      options.family = text_to_u32(arg + 2);
      return true;
    case 'p':
      set_password(arg + 2);
      return true;
    case 'v':
      options.verbose = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

const char USAGE_TEXT[] =
    "Invoke:\nboot <-COMNUM> <-nNADDR> <-pPSW> <-fFAMILY> <-verbose> <bootfile>\n";

bool opt_parse_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr || !apply_argument(argv[i])) return false;
  }
  return true;
}

bool opt_parse_text(char* text) {
  if (text == nullptr) return true;
  // Only the space character separates; tabs and line ends stay in their tokens.
  char* p = text;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == '\0') return true;
    char* token = p;
    while (*p != ' ' && *p != '\0') ++p;
    const bool last = *p == '\0';
    *p = '\0';
    if (!apply_argument(token)) return false;
    if (last) return true;
    ++p;
  }
}
