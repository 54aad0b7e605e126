// The transports bootnode serves a Node over: TCP (server or client), UDP and a pty.
#pragma once
#include "bootnode/node.h"
#include "bootnode/node_options.h"

namespace bootnode {

// Runs until the transport ends (--once, --tcp-connect) or `stop_fd` becomes readable
// (a signal). Log lines go to `log_fd`. Returns the process exit status.
int serve(const RunOptions& options, Node& node, int log_fd, int stop_fd);

}  // namespace bootnode
