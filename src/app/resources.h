// Built-in resources of the tool's own executable, and boot files.
#pragma once
#include <cstdint>

struct LoadedBuffer {
  uint8_t* data = nullptr;  // lives until the process ends
  uint32_t size = 0;
};

// Named section TITLE, CMDLINE or BOOTFILE of our own executable; false when absent or empty.
bool builtin_load(const char* name, LoadedBuffer* out);
// Whole file; false when it cannot be opened or read, or is empty.
bool file_load(const char* path, LoadedBuffer* out);

// Tests: read resources from another executable file instead of our own.
void resources_set_exe_path(const char* path);
