// Runs the real boot against the real bootnode, each as a child process.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bootnode/node_codec.h"

namespace e2e {

namespace fs = std::filesystem;
using bootnode::Bytes;
using Seconds = std::chrono::duration<double>;

// A fresh directory for one test, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// `argv` run in the network namespace `netns` (none when empty).
std::vector<std::string> in_netns(const std::string& netns, std::vector<std::string> argv);

struct BootResult {
  std::string output;  // everything boot wrote to standard output
  int status = -1;     // exit status; -1 when it had to be killed
  Seconds elapsed{};
};

// How boot is started: the Linux binary, or a Windows boot.exe run under Wine, whose
// arguments that are Linux paths are handed over as Wine's Z: drive paths.
struct BootCommand {
  std::vector<std::string> prefix;  // the program (and its runner) before boot's arguments
  bool windows = false;
  static BootCommand native();
  // boot.exe named by WINE_BOOT_EXE, run through scripts/wine_run.sh in $WINEPREFIX and the
  // stdin relay WINE_STDIN_RELAY when set; an empty prefix when WINE_BOOT_EXE is not set.
  static BootCommand wine();
  std::vector<std::string> argv(const std::vector<std::string>& args) const;
};

// The boot tool as a child. Its standard input is a pipe that stays open and empty until
// press_key() writes a byte (a key press that is never consumed), or /dev/null.
class BootProcess {
 public:
  BootProcess(const std::vector<std::string>& args, bool stdin_pipe = true,
              const std::string& netns = "", const BootCommand& command = BootCommand::native());
  ~BootProcess();
  void press_key();
  // Reads all output until boot exits; kills it after `limit`.
  BootResult finish(Seconds limit = Seconds(20));

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::chrono::steady_clock::time_point started_;
};

// Runs boot to the end.
BootResult run_boot(const std::vector<std::string>& args, const std::string& netns = "");

// The simulated node as a child, with its ready line and log in `dir`.
class NodeProcess {
 public:
  // Starts bootnode with `args` (a transport and options).
  NodeProcess(const fs::path& dir, const std::vector<std::string>& args,
              const std::string& netns = "");
  ~NodeProcess();
  // Waits for the ready line; false when the node ended or the time ran out first.
  bool wait_ready(Seconds limit = Seconds(5));
  const std::string& ready_line() const { return ready_line_; }
  uint16_t port() const;         // of "listening on A:P" and "udp on A:P"
  uint16_t local_port() const;   // of "connected A:P -> ..."
  std::string pty_path() const;  // of "pty PATH"
  // Ends the node (SIGTERM lets it write its summary) and waits for it.
  void stop();
  std::string log() const;
  // Lines of the log that begin with `prefix` (the prefix and a blank taken off).
  std::vector<std::string> lines(const std::string& prefix) const;
  // The bodies of the "rec" lines, in order.
  std::vector<Bytes> records() const;
  // A number from the summary line ("records", "duplicates", ...); -1 without one.
  long summary(const std::string& key) const;
  // Waits until `count` lines begin with `prefix`, at most `limit`.
  bool wait_for_lines(const std::string& prefix, size_t count, Seconds limit) const;

 private:
  fs::path log_path_;
  fs::path ready_path_;
  pid_t pid_ = -1;
  std::string ready_line_;
};

// A TCP port free right now on the loopback, for a listener that must name its port.
uint16_t free_tcp_port();

// The records of a stored image, read without the tool's code.
std::vector<Bytes> image_records(const fs::path& image);
// `records` stored as an image in `dir`; its path.
fs::path write_image(const fs::path& dir, const std::vector<Bytes>& records);

// A number from the environment (a soak run's seed or scale), or `fallback`.
uint64_t env_number(const char* name, uint64_t fallback);
fs::path demo_image();

// Pieces of the expected output.
std::string progress(size_t records);  // "0001\b\b\b\b0002\b\b\b\b..."
std::string first_line(const std::string& output);

// Two network namespaces joined by a veth pair: the tool's side "a" holds 10.202.0.1/24,
// the node's side "b" 10.202.0.2/24. Everything is removed at the end.
class NetnsPair {
 public:
  NetnsPair();
  ~NetnsPair();
  // Empty when the pair stands; otherwise why it could not be made.
  const std::string& failure() const { return failure_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  // A default route on side "a" towards "b": even the all-ones address then reaches b.
  bool route_all_to_b() const;
  static constexpr const char* A_ADDRESS = "10.202.0.1";
  static constexpr const char* B_ADDRESS = "10.202.0.2";
  static constexpr const char* BROADCAST = "10.202.0.255";
  // The node's UDP port on side "b" (inside the private namespaces any port will do).
  static constexpr const char* UDP_PORT = "47000";

 private:
  std::string a_, b_, failure_;
};

// How boot and the node are joined.
enum class Shape {
  tcp_client,     // the node listens, boot connects: -127.0.0.1:PORTt
  tcp_listener,   // boot listens, the node connects: -0.0.0.0:PORTt
  pty,            // boot opens the pty slave: -/dev/pts/N
  pty_link,       // the same through the node's symlink to the slave
  udp,            // UDP client across two namespaces: -10.202.0.2:PORT
  udp_broadcast,  // UDP to the directed broadcast address: -10.202.0.255:PORT
};
std::string shape_name(Shape shape);
inline void PrintTo(Shape shape, std::ostream* os) {
  *os << shape_name(shape);
}

// A node started for one shape, and boot runs against it.
class Rig {
 public:
  Rig(Shape shape, const std::vector<std::string>& node_args);
  ~Rig();
  // Runs `command` as boot from now on. A Windows boot reaches the node's pty through a COM
  // port of the Wine prefix (COM5 and up) linked to it: false when none could be linked.
  bool use_boot(const BootCommand& command);
  // Non-empty when this machine cannot run the shape: the test skips with it.
  const std::string& skip_reason() const { return skip_; }
  // boot with the link argument of the shape in front of `args`.
  std::unique_ptr<BootProcess> start_boot(const std::vector<std::string>& args,
                                          bool stdin_pipe = true);
  BootResult run_boot(const std::vector<std::string>& args);
  // What boot prints once its link is open: "Connect...TEXT\n" on a network, nothing on a pty.
  std::string connect_text() const;
  NodeProcess& node() { return *node_; }
  const NetnsPair* netns() const { return netns_.get(); }  // the UDP shapes' pair
  const fs::path& dir() const { return dir_.path(); }

 private:
  Shape shape_;
  TempDir dir_;
  std::unique_ptr<NetnsPair> netns_;
  std::unique_ptr<NodeProcess> node_;
  std::string link_arg_, skip_;
  BootCommand command_ = BootCommand::native();
  fs::path com_link_;  // the Wine prefix's dosdevices entry this rig made
};

}  // namespace e2e
