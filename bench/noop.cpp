// noop: the cost of starting and ending a C++ program built like the tool (same compiler,
// flags and libraries), the part of a run's start-up that the tool cannot change.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string title = argc > 0 ? argv[0] : "";
  std::printf("%zu\n", title.size());
  return 0;
}
