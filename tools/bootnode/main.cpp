// bootnode: a simulated bootloader node for the boot tool, over TCP, UDP or a pty.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "bootnode/node.h"
#include "bootnode/node_options.h"
#include "bootnode/serve.h"

namespace {

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(stop_pipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  bootnode::RunOptions options;
  std::string error;
  if (!bootnode::parse_node_options(argc, argv, &options, &error)) {
    std::fprintf(stderr, "bootnode: %s\nTry bootnode --help.\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(bootnode::NODE_USAGE, stdout);
    return 0;
  }

  int log_fd = STDOUT_FILENO;
  if (!options.log_path.empty()) {
    log_fd =
        open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      std::perror("bootnode: --log");
      return 1;
    }
  }

  // A signal only writes a byte here; the transports see it (a socket through a thread that
  // wakes its blocked read) and wind down, so the summary still reaches the log.
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
    std::perror("bootnode: pipe");
    return 1;
  }
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  bootnode::Node node(options.node);
  node.note("seed " + std::to_string(options.node.seed));
  const int status = bootnode::serve(options, node, log_fd, stop_pipe[0]);
  const std::string tail = node.take_log() + node.summary();
  [[maybe_unused]] ssize_t n = write(log_fd, tail.data(), tail.size());
  return status;
}
