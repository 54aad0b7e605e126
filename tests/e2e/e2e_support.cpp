/*
 * Starts boot and bootnode as child processes and builds the texts that tests compare with their
 * output. NodeProcess gives bootnode a ready file and a log inside a TempDir. wait_ready polls for
 * the ready file, and the accessors parse that one line, while lines, records and summary reread
 * the log on every call. BootProcess forks boot with its standard output on a pipe, and finish
 * drains that pipe under a deadline, then reaps the process. Rig picks the node's arguments and
 * boot's link argument for each Shape, and for tcp_listener it waits for the node only after boot
 * has started. NetnsPair builds the network namespaces the UDP shapes need, using the ip command.
 */
#include "e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "bootnode/image_text.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Forks and runs `argv` (searched on PATH) with the given standard input and output.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd) {
  // The child only redirects and execs. If exec fails, it reports the error and leaves with
  // _exit(127), so it never returns into the parent's test code. The O_CLOEXEC descriptors close
  // on exec, while the dup2 copies on 0 and 1 stay open because dup2 does not copy that flag.
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(stdin_fd, 0);
    dup2(stdout_fd, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  return pid;
}

// Waits for `pid` at most `limit`; true with its exit status, false when it is still running.
bool wait_exit(pid_t pid, Seconds limit, int* status) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int raw = 0;
    // WNOHANG makes this a poll that returns 0 while the child runs. A child ended by a signal
    // reports status -1. A waitpid error, such as a child that was already reaped, returns false,
    // the same as a timeout.
    const pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return true;
    }
    if (done < 0 || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void kill_and_reap(pid_t pid) {
  // SIGKILL cannot be caught, and the blocking waitpid then reaps the zombie.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool run_quiet(const std::string& command) {
  // The command runs through the shell with all its output discarded, so only an exit status of 0
  // counts.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

uint16_t port_after_colon(const std::string& text) {
  const size_t colon = text.rfind(':');
  return colon == std::string::npos ? 0
                                    : static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp overwrites the XXXXXX in the string's own buffer. If it fails, a test failure is
  // recorded and construction goes on.
  std::string pattern = (fs::temp_directory_path() / "boot-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing from the destructor.
  fs::remove_all(path_, ignored);
}

std::vector<std::string> in_netns(const std::string& netns, std::vector<std::string> argv) {
  if (netns.empty()) return argv;
  // With the namespace "nsb", {"bootnode", "--pty"} becomes {"ip", "netns", "exec", "nsb",
  // "bootnode", "--pty"}.
  argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
  return argv;
}

BootCommand BootCommand::native() {
  return BootCommand{{BOOT_EXE}, false};
}

BootCommand BootCommand::wine() {
  const char* exe = std::getenv("WINE_BOOT_EXE");
  // When WINE_BOOT_EXE is unset or empty, the result has an empty prefix and is still marked
  // windows.
  if (exe == nullptr || *exe == '\0') return BootCommand{{}, true};
  BootCommand command{{std::string(BOOT_SOURCE_DIR) + "/scripts/wine_run.sh"}, true};
  // Wine cannot peek a Unix pipe: the relay hands boot.exe a Windows pipe instead.
  const char* relay = std::getenv("WINE_STDIN_RELAY");
  // The order of the prefix is the runner script, then the relay when one is set, then the exe.
  // argv() appends boot's own arguments after all of them.
  if (relay != nullptr && *relay != '\0') command.prefix.emplace_back(relay);
  command.prefix.emplace_back(exe);
  return command;
}

std::vector<std::string> BootCommand::argv(const std::vector<std::string>& args) const {
  std::vector<std::string> all = prefix;
  for (const std::string& arg : args)
    all.push_back(windows && arg.rfind('/', 0) == 0 ? "Z:" + arg : arg);
  return all;
}

BootProcess::BootProcess(const std::vector<std::string>& args, bool stdin_pipe,
                         const std::string& netns, const BootCommand& command) {
  int out[2];
  int in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (stdin_pipe) {
    if (pipe2(in, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  } else {
    // With /dev/null, boot reads end of input at once. in_ stays -1, so press_key fails its
    // assertion.
    in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  const std::vector<std::string> argv = command.argv(args);
  // The time is taken before the spawn, so finish's deadline includes boot's startup and any time
  // spent before finish is called.
  started_ = Clock::now();
  pid_ = spawn(in_netns(netns, argv), in[0], out[1]);
  // The parent must close its copy of the write end. Otherwise read in finish would never see end
  // of file after boot exits.
  close(out[1]);
  close(in[0]);
  out_ = out[0];
  // The parent keeps the write end open, so boot sees a pipe that is open and empty until
  // press_key writes to it.
  in_ = in[1];
}

BootProcess::~BootProcess() {
  // This kills boot only when finish never reaped it, because finish sets pid_ to -1.
  if (pid_ > 0) kill_and_reap(pid_);
  if (out_ >= 0) close(out_);
  if (in_ >= 0) close(in_);
}

void BootProcess::press_key() {
  const char key = 'q';
  ASSERT_GE(in_, 0) << "boot runs without a key pipe";
  ASSERT_EQ(write(in_, &key, 1), 1);
}

BootResult BootProcess::finish(Seconds limit) {
  BootResult result;
  // The deadline counts from started_, not from this call. The double-valued limit is cast to
  // clock ticks.
  const auto deadline = started_ + std::chrono::duration_cast<Clock::duration>(limit);
  char buffer[4096];
  while (out_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd = {out_, POLLIN, 0};
    // The remaining time becomes the poll timeout in milliseconds. A return of 0 is taken as a
    // timeout. A poll error is not treated as a timeout, and the read below still runs.
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "boot still running after " << limit.count() << " s; output so far:\n"
                    << result.output;
      // The partial output is returned with status -1, which is BootResult's default.
      kill_and_reap(pid_);
      pid_ = -1;
      return result;
    }
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // An n of 0 means end of file, which comes once every holder of the pipe's write end has
    // closed it. Any error other than EINTR also ends the loop.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  // Closing the output is not the same as exiting, so boot gets 5 more seconds to exit, and its
  // status is filled in here.
  if (!wait_exit(pid_, Seconds(5), &result.status)) {
    ADD_FAILURE() << "boot closed its output but did not exit";
    kill_and_reap(pid_);
  }
  result.elapsed = Clock::now() - started_;
  pid_ = -1;
  return result;
}

BootResult run_boot(const std::vector<std::string>& args, const std::string& netns) {
  // The temporary's destructor closes the pipe descriptors once finish returns.
  return BootProcess(args, true, netns).finish();
}

NodeProcess::NodeProcess(const fs::path& dir, const std::vector<std::string>& args,
                         const std::string& netns)
    : log_path_(dir / "node.log"), ready_path_(dir / "node.ready") {
  std::vector<std::string> argv = {BOOTNODE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  // The ready and log options go after the caller's arguments, and both paths point into dir.
  argv.insert(argv.end(), {"--ready-file", ready_path_.string(), "--log", log_path_.string()});
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  // The node's standard input and output are /dev/null, and its standard error is inherited.
  pid_ = spawn(in_netns(netns, argv), null_fd, null_fd);
  close(null_fd);
}

bool NodeProcess::wait_ready(Seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (fs::exists(ready_path_)) {
      ready_line_ = read_text(ready_path_);
      return true;
    }
    int status = 0;
    if (pid_ <= 0) return false;
    // A zero limit makes this one non-blocking check. A node found ended is marked with -1, so
    // stop will not signal it.
    if (wait_exit(pid_, Seconds(0), &status)) {
      pid_ = -1;  // it ended before it was ready
      return false;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

NodeProcess::~NodeProcess() {
  stop();
}

uint16_t NodeProcess::port() const {
  return port_after_colon(ready_line_);
}

uint16_t NodeProcess::local_port() const {
  return port_after_colon(ready_line_.substr(0, ready_line_.find(" -> ")));
}

std::string NodeProcess::pty_path() const {
  // "pty /dev/pts/3" gives "/dev/pts/3", and any other ready line gives "".
  return ready_line_.rfind("pty ", 0) == 0 ? ready_line_.substr(4) : "";
}

void NodeProcess::stop() {
  if (pid_ <= 0) return;
  int status = 0;
  // A node that has already exited is reaped without a signal. Otherwise SIGTERM lets it write its
  // summary, with 5 seconds to finish.
  if (!wait_exit(pid_, Seconds(0), &status)) {
    kill(pid_, SIGTERM);
    if (!wait_exit(pid_, Seconds(5), &status)) {
      ADD_FAILURE() << "bootnode ignored SIGTERM";
      kill_and_reap(pid_);
    }
  }
  // Setting pid_ to -1 makes later calls, including the one from the destructor, do nothing.
  pid_ = -1;
}

std::string NodeProcess::log() const {
  return read_text(log_path_);
}

std::vector<std::string> NodeProcess::lines(const std::string& prefix) const {
  std::vector<std::string> found;
  // The whole log is reread, so each call sees what the node has written so far, and
  // wait_for_lines depends on this.
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix + " ", 0) == 0) found.push_back(line.substr(prefix.size() + 1));
  return found;
}

std::vector<Bytes> NodeProcess::records() const {
  std::vector<Bytes> records;
  for (const std::string& line : lines("rec")) {
    Bytes body;
    std::istringstream in(line);
    for (std::string pair; in >> pair;)
      body.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    records.push_back(body);
  }
  return records;
}

long NodeProcess::summary(const std::string& key) const {
  const std::vector<std::string> found = lines("summary");
  if (found.empty()) return -1;
  const std::string& line = found.back();
  // Only the last summary line counts. The leading blank makes the key match only at the start of
  // a token. In "commands=2 records=14", the key "records" is found at 11, which is the key's own
  // position in line, and 11 + 7 + 1 = 19 points at "14".
  const size_t at = (" " + line).find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::atol(line.c_str() + at + key.size() + 1);
}

bool NodeProcess::wait_for_lines(const std::string& prefix, size_t count, Seconds limit) const {
  const auto deadline = Clock::now() + limit;
  // Each round rereads the whole log, with a 5 ms pause between rounds.
  while (lines(prefix).size() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

uint16_t free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    ADD_FAILURE() << "no free port: " << std::strerror(errno);
  close(fd);
  return ntohs(address.sin_port);
}

std::vector<Bytes> image_records(const fs::path& image) {
  Bytes stored;
  std::vector<Bytes> records;
  std::string error;
  // If reading the file fails, decoding is skipped and error stays empty.
  if (!bootnode::read_file(image.string(), &stored) ||
      !bootnode::decode_image(stored, &records, &error))
    ADD_FAILURE() << "cannot read image " << image << ": " << error;
  return records;
}

fs::path write_image(const fs::path& dir, const std::vector<Bytes>& records) {
  const fs::path path = dir / "image.bin";
  EXPECT_TRUE(bootnode::write_file(path.string(), bootnode::encode_image(records)));
  return path;
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  // Base 0 accepts "0x10" and "16" as 16, and "010" as 8.
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

fs::path demo_image() {
  return fs::path(BOOT_SOURCE_DIR) / "demo" / "demo.img";
}

std::string progress(size_t records) {
  std::string text;
  char counter[16];
  for (size_t i = 1; i <= records; ++i) {
    // Each count is four digits followed by four backspaces, so the next count prints over it. For
    // i = 3 this gives "0003\b\b\b\b".
    std::snprintf(counter, sizeof counter, "%04zu\b\b\b\b", i);
    text += counter;
  }
  return text;
}

std::string first_line(const std::string& output) {
  const size_t end = output.find('\n');
  // The newline is kept: "Title\nrest" gives "Title\n".
  return end == std::string::npos ? output : output.substr(0, end + 1);
}

NetnsPair::NetnsPair() {
  if (geteuid() != 0) {
    failure_ = "network namespaces need root";
    // a_ and b_ stay empty, so the destructor deletes nothing.
    return;
  }
  static int serial = 0;
  // The process id and a counter shared by every pair in the process keep names apart across test
  // processes and successive rigs. The second pair in process 4321 gets "boote2e4321x1a".
  const std::string id = std::to_string(getpid()) + "x" + std::to_string(serial++);
  a_ = "boote2e" + id + "a";
  b_ = "boote2e" + id + "b";
  const std::string va = "bea" + id, vb = "beb" + id;
  // a_ and b_ are already set when this fails, so the destructor tries to delete both namespaces.
  if (!run_quiet("ip netns add " + a_) || !run_quiet("ip netns add " + b_)) {
    failure_ = "cannot create network namespaces (ip netns add refused)";
    return;
  }
  // One command creates both veth ends, each placed straight into its own namespace.
  if (!run_quiet("ip link add name " + va + " netns " + a_ + " type veth peer name " + vb +
                 " netns " + b_)) {
    failure_ = "cannot create a veth pair between network namespaces";
    return;
  }
  if (!run_quiet("ip -n " + a_ + " addr add " + A_ADDRESS + "/24 dev " + va) ||
      !run_quiet("ip -n " + b_ + " addr add " + B_ADDRESS + "/24 dev " + vb) ||
      !run_quiet("ip -n " + a_ + " link set " + va + " up") ||
      !run_quiet("ip -n " + b_ + " link set " + vb + " up")) {
    failure_ = "cannot configure the veth pair";
    return;
  }
  // The pair carries nothing until both ends report up.
  const auto deadline = Clock::now() + Seconds(5);
  // Each end's operstate is read inside its own namespace, checked every 10 ms for up to 5
  // seconds.
  while (!run_quiet("ip netns exec " + a_ + " grep -qx up /sys/class/net/" + va + "/operstate") ||
         !run_quiet("ip netns exec " + b_ + " grep -qx up /sys/class/net/" + vb + "/operstate")) {
    if (Clock::now() >= deadline) {
      failure_ = "the veth pair never came up";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool NetnsPair::route_all_to_b() const {
  // The result is whether ip succeeded, and failure_ is not consulted.
  return run_quiet("ip -n " + a_ + " route add default via " + B_ADDRESS);
}

NetnsPair::~NetnsPair() {
  if (!a_.empty()) run_quiet("ip netns del " + a_);
  if (!b_.empty()) run_quiet("ip netns del " + b_);
}

std::string shape_name(Shape shape) {
  // These names become the suffixes of the parameterized test names. A value outside the
  // enumerators gives "?".
  switch (shape) {
    case Shape::tcp_client:
      return "TcpClient";
    case Shape::tcp_listener:
      return "TcpListener";
    case Shape::pty:
      return "Pty";
    case Shape::pty_link:
      return "PtyLink";
    case Shape::udp:
      return "Udp";
    case Shape::udp_broadcast:
      return "UdpBroadcast";
  }
  return "?";
}

// Members are built in declaration order, so dir_ exists before node_ uses it. They are destroyed
// in reverse order, so the node stops before netns_ and dir_ go away.
Rig::Rig(Shape shape, const std::vector<std::string>& node_args) : shape_(shape) {
  std::vector<std::string> args;
  std::string netns;
  switch (shape) {
    case Shape::tcp_client:
      // With port 0 the node picks its own port. That port is known only from the ready line, so
      // link_arg_ is set after wait_ready.
      args = {"--tcp-listen", "0", "--once"};
      break;
    case Shape::tcp_listener: {
      const std::string port = std::to_string(free_tcp_port());
      args = {"--tcp-connect", "127.0.0.1:" + port};
      link_arg_ = "-0.0.0.0:" + port + "t";
      break;
    }
    case Shape::pty:
      args = {"--pty"};
      break;
    case Shape::pty_link:
      args = {"--pty", "--link", (dir_ / "ttyNODE").string()};
      // The symlink path lies in dir_, so it is known before the node starts.
      link_arg_ = "-" + (dir_ / "ttyNODE").string();
      break;
    case Shape::udp:
    case Shape::udp_broadcast:
      netns_ = std::make_unique<NetnsPair>();
      if (!netns_->failure().empty()) {
        skip_ = netns_->failure() +
                "; the UDP client binds the port it sends to, so it needs "
                "a peer in another network namespace";
        // No node is started, and node_ stays null. Tests check skip_reason() before they touch
        // the node.
        return;
      }
      args = {"--udp", NetnsPair::UDP_PORT, "--bind", "0.0.0.0"};
      netns = netns_->b();
      link_arg_ = std::string("-") +
                  (shape == Shape::udp ? NetnsPair::B_ADDRESS : NetnsPair::BROADCAST) + ":" +
                  NetnsPair::UDP_PORT;
      break;
  }
  // The shape's arguments come first, followed by the caller's node_args.
  args.insert(args.end(), node_args.begin(), node_args.end());
  node_ = std::make_unique<NodeProcess>(dir_.path(), args, netns);
  // A node that connects to boot is ready only once boot listens.
  if (shape == Shape::tcp_listener) return;
  if (!node_->wait_ready()) {
    ADD_FAILURE() << "bootnode did not come up for " << shape_name(shape);
    return;
  }
  // Both link arguments come from the ready line, so they can only be set after it has been read.
  if (shape == Shape::tcp_client) link_arg_ = "-127.0.0.1:" + std::to_string(node_->port()) + "t";
  if (shape == Shape::pty) link_arg_ = "-" + node_->pty_path();
}

Rig::~Rig() {
  std::error_code ignored;
  // Only the COM link this rig made is removed.
  if (!com_link_.empty()) fs::remove(com_link_, ignored);
}

bool Rig::use_boot(const BootCommand& command) {
  command_ = command;
  // A native boot, or any network shape, needs no COM port.
  if (!command.windows || (shape_ != Shape::pty && shape_ != Shape::pty_link)) return true;
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr || node_ == nullptr) return false;
  const fs::path target = shape_ == Shape::pty ? fs::path(node_->pty_path()) : dir_ / "ttyNODE";
  // Tests run side by side: the first free name is taken atomically by symlink().
  for (unsigned number = 5; number <= 256; ++number) {
    const fs::path link = fs::path(prefix) / "dosdevices" / ("com" + std::to_string(number));
    if (symlink(target.c_str(), link.c_str()) == 0) {
      com_link_ = link;
      link_arg_ = "-" + std::to_string(number);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

std::unique_ptr<BootProcess> Rig::start_boot(const std::vector<std::string>& args,
                                             bool stdin_pipe) {
  std::vector<std::string> all = {link_arg_};
  all.insert(all.end(), args.begin(), args.end());
  auto boot = std::make_unique<BootProcess>(all, stdin_pipe, netns_ ? netns_->a() : "", command_);
  // The node's ready file appears only once it has connected to boot's listener, so here it is
  // awaited after boot starts, for up to 10 seconds.
  if (shape_ == Shape::tcp_listener && !node_->wait_ready(Seconds(10)))
    ADD_FAILURE() << "bootnode never reached boot's listener";
  return boot;
}

BootResult Rig::run_boot(const std::vector<std::string>& args) {
  // The temporary BootProcess is destroyed after finish, which closes its descriptors.
  return start_boot(args)->finish();
}

std::string Rig::connect_text() const {
  switch (shape_) {
    case Shape::tcp_client:
    case Shape::udp:
    case Shape::udp_broadcast:
      return "Connect..." + link_arg_.substr(1) + "\n";
    case Shape::tcp_listener:
      // boot names the peer it accepted: the node's own end of the connection.
      return "Connect...127.0.0.1:" + std::to_string(node_->local_port()) + "\n";
    case Shape::pty:
    case Shape::pty_link:
      break;
  }
  // The pty shapes print no connect line.
  return "";
}

}  // namespace e2e
