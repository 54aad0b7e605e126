// The run sequence: title, options, link, device, image, download, statistics.
#pragma once
#include <cstdint>

#include "app/resources.h"

// The layers the run sequence calls; tests substitute scripted outcomes.
struct RunSteps {
  bool (*builtin_load)(const char* name, LoadedBuffer* out);
  bool (*file_load)(const char* path, LoadedBuffer* out);
  bool (*link_open)();
  bool (*dev_check)();
  bool (*dev_open)();
  bool (*download_image)(uint8_t* image, uint32_t size);
  uint32_t (*txn_all)();
  uint32_t (*txn_err)();
};

const RunSteps& real_run_steps();

// Runs the whole sequence and returns the exit status (0 or 1).
int run_sequence(int argc, char** argv, const RunSteps& steps);

extern const char DEFAULT_TITLE[];
