// The run's settings and the two parsers that fill them.
#pragma once
#include <cstdint>

struct Options {
  const char* port_spec;
  uint32_t node_address;
  uint8_t password[7];
  uint32_t family;
  bool verbose;
  const char* boot_path;  // nullptr: the built-in image
};

extern Options options;

// Applies argv[1..argc-1] in order; false at the first bad option.
bool opt_parse_args(int argc, char** argv);
// Cuts `text` in place at spaces and applies each token; false at the first bad one.
// The text must outlive the run: port_spec and boot_path point into it.
bool opt_parse_text(char* text);
// Tests: back to the defaults.
void options_reset();

extern const char USAGE_TEXT[];
