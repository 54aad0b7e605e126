// The two parsers that fill the run's settings.
#pragma once
#include "common/options.h"

// Applies argv[1..argc-1] in order; false at the first bad option.
bool opt_parse_args(int argc, char** argv);
// Cuts `text` in place at spaces and applies each token; false at the first bad one.
// The text must outlive the run: port_spec and boot_path point into it.
bool opt_parse_text(char* text);

extern const char USAGE_TEXT[];
