// The run's settings: filled by the front end's option parsers, read by the link and the
// protocol.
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

// Back to the defaults.
void options_reset();
