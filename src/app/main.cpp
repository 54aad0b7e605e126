#include <cstdio>
#include <cstdlib>

#include "app/run.h"
#include "link/console.h"

int main(int argc, char** argv) {
  // Step labels and the progress counter must reach the console without a line end.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  console_begin();
  std::exit(run_sequence(argc, argv, real_run_steps()));
}
