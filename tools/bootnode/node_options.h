// Command line of bootnode.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bootnode/node.h"

namespace bootnode {

enum class TransportKind { none, tcp_listen, tcp_connect, udp, pty };

struct RunOptions {
  NodeConfig node;
  TransportKind transport = TransportKind::none;
  uint16_t port = 0;       // --tcp-listen, --udp
  std::string connect_to;  // --tcp-connect ADDR:PORT
  std::string bind_address = "127.0.0.1";
  std::string log_path;  // empty: standard output
  std::string ready_file;
  std::string link_path;  // --pty: symlink to the slave
  bool once = false;      // TCP: end when the first connection ends
  uint32_t gap_ms = 20;   // silence that ends a record on a pty or a partial frame
  uint32_t connect_wait_ms = 10000;
  // TCP: after answering this record (1-based; 0: never) the gateway restarts once: it
  // closes the connection (with a reset when asked), stays down restart_down_ms, then
  // listens or connects again.
  uint32_t restart_after = 0;
  uint32_t restart_down_ms = 300;
  bool restart_reset = false;
  bool help = false;
};

// Fills `out` from argv; false with a message in `error` on a bad or missing option.
bool parse_node_options(int argc, const char* const* argv, RunOptions* out, std::string* error);

// Every long option's name without its dashes, for checking the help text against.
std::vector<std::string> node_option_names();

extern const char NODE_USAGE[];

}  // namespace bootnode
