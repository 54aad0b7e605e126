// Peers for the network link tests: plain sockets on loopback or in private namespaces.
#pragma once
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// Only after winsock2.h, which keeps the old winsock.h out.
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/system_error.h"

namespace nettest {

#ifdef _WIN32
// A socket handle as a signed number, -1 for none, so that one test text serves both
// systems (INVALID_SOCKET converts to -1).
using sock_t = intptr_t;
constexpr int SEND_FLAGS = 0;  // nothing like SIGPIPE to keep away
constexpr int SHUT_SEND = SD_SEND;

// System error codes the tests expect, by what they mean.
constexpr int ERR_CONNREFUSED = WSAECONNREFUSED;
constexpr int ERR_ADDRINUSE = WSAEADDRINUSE;
constexpr int ERR_DESTADDRREQ = WSAEDESTADDRREQ;
constexpr int ERR_NOTCONN = WSAENOTCONN;
constexpr int ERR_CONNRESET = WSAECONNRESET;
constexpr int ERR_CONNABORTED = WSAECONNABORTED;

inline int last_error() {
  return WSAGetLastError();
}

inline void close_socket(sock_t s) {
  closesocket(static_cast<SOCKET>(s));
}

// Winsock has to be started before the first socket: once, for the whole test program.
inline const bool sockets_started = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

// CPU time of the whole process so far, user and system, in milliseconds.
inline double process_cpu_ms() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e4;  // 100 ns units
}
#else
using sock_t = int;
constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a closed peer gives an error, not a SIGPIPE
constexpr int SHUT_SEND = SHUT_WR;

constexpr int ERR_CONNREFUSED = ECONNREFUSED;
constexpr int ERR_ADDRINUSE = EADDRINUSE;
constexpr int ERR_DESTADDRREQ = EDESTADDRREQ;
constexpr int ERR_NOTCONN = ENOTCONN;
constexpr int ERR_CONNRESET = ECONNRESET;
constexpr int ERR_CONNABORTED = ECONNABORTED;
constexpr int ERR_PIPE = EPIPE;

inline int last_error() {
  return errno;
}

inline void close_socket(sock_t s) {
  close(s);
}

inline double process_cpu_ms() {
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6;
}
#endif

inline std::string last_error_text() {
  std::string text = system_error_text(last_error());
  text.pop_back();
  return text;
}

// True when `output` is what report_error prints for one of `codes`.
inline bool is_system_error_text(const std::string& output, std::initializer_list<int> codes) {
  for (int code : codes)
    if (output == system_error_text(code)) return true;
  return false;
}

// Owns one socket.
class Fd {
 public:
  Fd() = default;
  explicit Fd(sock_t fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  sock_t get() const { return fd_; }
  sock_t release() {
    sock_t fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(sock_t fd = -1) {
    if (fd_ >= 0) close_socket(fd_);
    fd_ = fd;
  }

 private:
  sock_t fd_ = -1;
};

inline Fd new_socket(int type) {
#ifdef _WIN32
  return Fd(static_cast<sock_t>(socket(AF_INET, type, 0)));
#else
  return Fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
#endif
}

inline sockaddr_in make_addr(const char* host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = inet_addr(host);
  return addr;
}

inline uint16_t local_port(sock_t fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.sin_port);
}

// A socket of `type` bound to host:port (port 0: the system picks one).
inline Fd bound_socket(int type, const char* host, uint16_t port) {
  Fd fd = new_socket(type);
  sockaddr_in addr = make_addr(host, port);
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    ADD_FAILURE() << "bind " << host << ":" << port << ": " << last_error_text();
  return fd;
}

// A port that nothing uses right now, for texts that must name their port.
inline uint16_t free_port(int type) {
  Fd probe = bound_socket(type, "0.0.0.0", 0);
  return local_port(probe.get());
}

inline Fd tcp_listener(const char* host) {
  Fd fd = bound_socket(SOCK_STREAM, host, 0);
  if (listen(fd.get(), 4) != 0) ADD_FAILURE() << "listen: " << last_error_text();
  return fd;
}

// A listener on a given port that may still hold connections in TIME_WAIT (a gateway that
// comes back after a restart).
inline Fd tcp_listener_on(const char* host, uint16_t port) {
  Fd fd = new_socket(SOCK_STREAM);
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr = make_addr(host, port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), 4) != 0)
    ADD_FAILURE() << "listen on " << port << ": " << last_error_text();
  return fd;
}

// Makes the next close reset the connection instead of closing it in order.
inline void abort_connection(sock_t fd) {
  linger hard = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

inline bool readable(sock_t fd, int wait_ms) {
#ifdef _WIN32
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(fd), &set);
  timeval wait = {wait_ms / 1000, (wait_ms % 1000) * 1000};
  return select(0, &set, nullptr, nullptr, &wait) == 1;
#else
  pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, wait_ms) == 1;
#endif
}

inline Fd accept_within(sock_t listener, int wait_ms) {
  if (!readable(listener, wait_ms)) return Fd();
  return Fd(static_cast<sock_t>(accept(listener, nullptr, nullptr)));
}

// Connects to host:port once something listens there (the listener under test opens later).
inline Fd connect_when_listening(const char* host, uint16_t port) {
  sockaddr_in addr = make_addr(host, port);
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    Fd fd = new_socket(SOCK_STREAM);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return Fd();
}

inline void send_all(sock_t fd, const std::string& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), static_cast<int>(bytes.size()), SEND_FLAGS),
            static_cast<int>(bytes.size()));
}

inline void send_to(sock_t fd, const std::string& bytes, const char* host, uint16_t port) {
  sockaddr_in addr = make_addr(host, port);
  ASSERT_EQ(sendto(fd, bytes.data(), static_cast<int>(bytes.size()), 0,
                   reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            static_cast<int>(bytes.size()));
}

// What arrives within `wait_ms` in one receive, with the sender's address.
inline std::string receive(sock_t fd, int wait_ms, sockaddr_in* from = nullptr) {
  if (!readable(fd, wait_ms)) return "";
  char buffer[2048];
  sockaddr_in sender{};
  socklen_t size = sizeof sender;
  auto got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &size);
  if (from != nullptr) *from = sender;
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

#ifndef _WIN32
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
#endif

}  // namespace nettest
