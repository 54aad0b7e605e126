// Peers for the network link tests: plain sockets on loopback or in private namespaces.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nettest {

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in make_addr(const char* host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = inet_addr(host);
  return addr;
}

inline uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.sin_port);
}

// A socket of `type` bound to host:port (port 0: the system picks one).
inline Fd bound_socket(int type, const char* host, uint16_t port) {
  Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in addr = make_addr(host, port);
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    ADD_FAILURE() << "bind " << host << ":" << port << ": " << std::strerror(errno);
  return fd;
}

// A port that nothing uses right now, for texts that must name their port.
inline uint16_t free_port(int type) {
  Fd probe = bound_socket(type, "0.0.0.0", 0);
  return local_port(probe.get());
}

inline Fd tcp_listener(const char* host) {
  Fd fd = bound_socket(SOCK_STREAM, host, 0);
  if (listen(fd.get(), 4) != 0) ADD_FAILURE() << "listen: " << std::strerror(errno);
  return fd;
}

inline bool readable(int fd, int wait_ms) {
  pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, wait_ms) == 1;
}

inline Fd accept_within(int listener, int wait_ms) {
  if (!readable(listener, wait_ms)) return Fd();
  return Fd(accept(listener, nullptr, nullptr));
}

// Connects to host:port once something listens there (the listener under test opens later).
inline Fd connect_when_listening(const char* host, uint16_t port) {
  sockaddr_in addr = make_addr(host, port);
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return Fd();
}

inline void send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

inline void send_to(int fd, const std::string& bytes, const char* host, uint16_t port) {
  sockaddr_in addr = make_addr(host, port);
  ASSERT_EQ(
      sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
      static_cast<ssize_t>(bytes.size()));
}

// What arrives within `wait_ms` in one receive, with the sender's address.
inline std::string receive(int fd, int wait_ms, sockaddr_in* from = nullptr) {
  if (!readable(fd, wait_ms)) return "";
  char buffer[2048];
  sockaddr_in sender{};
  socklen_t size = sizeof sender;
  ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &size);
  if (from != nullptr) *from = sender;
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

// A named network namespace of this process, deleted again with the object.
class Netns {
 public:
  explicit Netns(const std::string& tag)
      : name_("bootnet_" + tag + "_" + std::to_string(getpid())) {
    ok_ = run("ip netns add " + name_) && run("ip -n " + name_ + " link set lo up");
  }
  ~Netns() { run("ip netns del " + name_ + " 2>/dev/null"); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs "ip -n <ns> <args>".
  bool ip(const std::string& args) const { return run("ip -n " + name_ + " " + args); }

  // Waits until the link `dev` is operational: packets sent before that can be dropped.
  bool wait_until_up(const std::string& dev) const {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string command = "ip -n " + name_ + " -br link show dev " + dev + " 2>/dev/null";
    while (std::chrono::steady_clock::now() < give_up) {
      std::string out;
      if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
        pclose(pipe);
      }
      if (out.find(" UP ") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// Moves the calling thread into a namespace for the scope; sockets keep the namespace they
// were made in, so peers in two namespaces can be set up one after the other.
class InNetns {
 public:
  explicit InNetns(const Netns& ns) {
    home_ = Fd(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    Fd target(open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC));
    entered_ = home_.get() >= 0 && target.get() >= 0 && setns(target.get(), CLONE_NEWNET) == 0;
    if (!entered_) ADD_FAILURE() << "cannot enter " << ns.name() << ": " << std::strerror(errno);
  }
  ~InNetns() {
    if (entered_ && setns(home_.get(), CLONE_NEWNET) != 0) std::abort();
  }

 private:
  Fd home_;
  bool entered_ = false;
};

}  // namespace nettest
