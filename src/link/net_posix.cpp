// The network link over BSD sockets: UDP client (unicast or broadcast), UDP bound, TCP client
// and TCP listener, with one receive buffer that many one-byte reads are served from.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "link/console.h"
#include "link/net.h"

namespace {

constexpr int INVALID_SOCKET = -1;
// Room of the interface list: entries beyond it are not looked at.
constexpr int INTERFACE_ENTRIES = 10;
// How long the listener waits for a connection between two key checks.
constexpr int ACCEPT_SLICE_MS = 30;
constexpr int RECONNECT_PAUSE_MS = 100;

struct NetLink {
  int data_socket = INVALID_SOCKET;
  int listen_socket = INVALID_SOCKET;
  sockaddr_in broadcast_dest{};
  // Where copies of our own broadcasts come back from (the system hands one to every local
  // socket on the port, this one included); a nonzero address family means it is set.
  sockaddr_in own_echo{};
  uint8_t rx_buffer[RX_BUFFER_SIZE];
  int32_t rx_length = 0;
  uint32_t rx_pos = 0;
  bool stream = false;  // data_socket is a TCP connection (known from its making)
  char endpoint[ENDPOINT_TEXT_SIZE] = {};  // as opened, to open again after a lost connection
};

NetLink net;

void close_socket(int* fd) {
  if (*fd != INVALID_SOCKET) close(*fd);
  *fd = INVALID_SOCKET;
}

// A new data socket starts with nothing buffered: bytes of the old one belong to no reply.
void replace_data_socket(int fd, bool stream) {
  close_socket(&net.data_socket);
  net.data_socket = fd;
  net.stream = stream;
  net.rx_length = 0;
  net.rx_pos = 0;
}

sockaddr_in ipv4_address(uint32_t host, uint32_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(host);
  return addr;
}

bool set_int_option(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

bool bind_to(int fd, const sockaddr_in& addr) {
  return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool connect_to(int fd, const sockaddr_in& addr) {
  return connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// The wait for received bytes is the socket's own receive time-out: a receive then costs one
// system call instead of a wait and a receive.
bool set_receive_wait(int fd) {
  timeval wait = {0, static_cast<suseconds_t>(RECEIVE_WAIT_US)};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

// Reports the failed call, then drops the half-made socket.
bool fail_open(int fd) {
  report_error("");
  close(fd);
  return false;
}

sockaddr_in broadcast_source(int fd, const sockaddr_in& dest) {
  sockaddr_in source{};
  sockaddr_in bound{};
  socklen_t size = sizeof source;
  // A connected probe shows which local address the system sends to `dest` from.
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  bool known = probe >= 0 && set_int_option(probe, SOL_SOCKET, SO_BROADCAST, 1) &&
               connect_to(probe, dest) &&
               getsockname(probe, reinterpret_cast<sockaddr*>(&source), &size) == 0;
  if (probe >= 0) close(probe);
  size = sizeof bound;
  if (!known || getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
    return sockaddr_in{};
  source.sin_port = bound.sin_port;
  return source;
}

bool is_own_echo(const sockaddr_in& from) {
  return net.own_echo.sin_family != 0 && from.sin_addr.s_addr == net.own_echo.sin_addr.s_addr &&
         from.sin_port == net.own_echo.sin_port;
}

bool has_text(const char* text) {
  return text != nullptr && text[0] != '\0';
}

bool udp_open(const char* remote, const char* local) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    report_error("");
    return false;
  }
  if (!set_int_option(fd, SOL_SOCKET, SO_BROADCAST, 1) ||
      !set_int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 0)) {
    close(fd);
    return false;
  }
  // The client sends from the port it sends to: gateways answer to that port.
  uint32_t port = parse_port(local) & 0xFFFF;
  if (port == 0) port = parse_port(remote);
  if (!bind_to(fd, ipv4_address(parse_host(local), port)) || !set_receive_wait(fd))
    return fail_open(fd);
  std::memset(&net.broadcast_dest, 0, sizeof net.broadcast_dest);
  std::memset(&net.own_echo, 0, sizeof net.own_echo);
  if (!has_text(remote)) {
    replace_data_socket(fd, false);
    return true;
  }
  sockaddr_in peer = ipv4_address(parse_host(remote), parse_port(remote));
  if (is_broadcast_address(parse_host(remote))) {
    // Not connected, so answers from whichever node holds the address come in.
    net.broadcast_dest = peer;
    net.own_echo = broadcast_source(fd, peer);
    replace_data_socket(fd, false);
    return true;
  }
  if (!connect_to(fd, peer)) return fail_open(fd);
  replace_data_socket(fd, false);
  return true;
}

bool tcp_open(const char* remote, const char* local) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    report_error("");
    return false;
  }
  bool listener = !has_text(remote);
  // A listener must be able to take its port again right after the previous run, whose
  // closed connections still hold it in TIME_WAIT.
  if (listener && !set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
    close(fd);
    return false;
  }
  if (!bind_to(fd, ipv4_address(parse_host(local), parse_port(local)))) return fail_open(fd);
  if (!listener) {
    if (!connect_to(fd, ipv4_address(parse_host(remote), parse_port(remote))) ||
        !set_receive_wait(fd))
      return fail_open(fd);
    replace_data_socket(fd, true);
    return true;
  }
  if (listen(fd, SOMAXCONN) != 0) return fail_open(fd);
  close_socket(&net.listen_socket);
  net.listen_socket = fd;
  return true;
}

// Accepts a connection that arrives within `wait_ms`; `text` gets the peer as "addr:port".
bool tcp_accept(char* text, int wait_ms) {
  pollfd pfd = {net.listen_socket, POLLIN, 0};
  int ready = poll(&pfd, 1, wait_ms);
  if (ready < 0) {
    report_error("");
    return false;
  }
  if (ready == 0) return false;
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  replace_data_socket(INVALID_SOCKET, true);
  int fd = accept4(net.listen_socket, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
  if (fd < 0) {
    report_error("");
    return false;
  }
  if (!set_receive_wait(fd)) return fail_open(fd);
  net.data_socket = fd;
  if (text != nullptr)
    std::snprintf(text, ENDPOINT_TEXT_SIZE, "%s:%u", inet_ntoa(peer.sin_addr),
                  static_cast<unsigned>(ntohs(peer.sin_port)));
  return true;
}

// Errors after which a TCP connection carries nothing more.
bool connection_lost(int error) {
  return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == ECONNABORTED ||
         error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH;
}

bool tcp_reconnect() {
  if (net.listen_socket != INVALID_SOCKET) return tcp_accept(nullptr, ACCEPT_SLICE_MS);
  return tcp_open(net.endpoint, nullptr);
}

// A gateway that closed or reset the connection (it restarted, say) is reached again the way
// a serial port is: report once, close, pause, then connect again, or wait for the gateway
// to connect again, until it works. False when a key press gave up.
bool tcp_recover(int error) {
  errno = error;
  report_error("\nError %s", net.endpoint);
  replace_data_socket(INVALID_SOCKET, true);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(RECONNECT_PAUSE_MS));
    if (tcp_reconnect()) return true;
    if (key_pressed()) return false;
  }
}

// One receive into rx_buffer of at most rx_length bytes; rx_length 0 when the wait expired.
bool net_receive() {
  if (net.data_socket == INVALID_SOCKET) return false;
  for (;;) {
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t got = recvfrom(net.data_socket, net.rx_buffer, static_cast<size_t>(net.rx_length), 0,
                           reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      net.rx_length = 0;  // the wait expired
      return true;
    }
    if (got < 0 && errno == EINTR) continue;  // a stop and continue: wait again
    if (got == 0 && net.stream) {
      // The peer closed the connection: the bytes still owed come on the next one.
      tcp_recover(ECONNRESET);
      return false;
    }
    if (got < 0 && net.stream && connection_lost(errno)) {
      tcp_recover(errno);
      return false;
    }
    if (got <= 0) {
      if (got < 0) report_error("");
      return false;
    }
    // Our own frame is no reply: wait on for the node's.
    if (is_own_echo(from)) continue;
    net.rx_length = static_cast<int32_t>(got);
    return true;
  }
}

class NetTransport final : public Transport {
 public:
  bool send(const uint8_t* bytes, uint32_t count) override {
    net_discard_pending();
    return net_send(bytes, count);
  }
  bool receive_byte(uint8_t* dst) override {
    uint32_t count = 1;
    return net_read(dst, &count) && count == 1;
  }
};

}  // namespace

bool net_open(char* text) {
  if (text == nullptr) return false;
  std::snprintf(net.endpoint, sizeof net.endpoint, "%s", text);
  bool tcp = endpoint_is_tcp(text);
  auto opener = tcp ? tcp_open : udp_open;
  if (text[0] != ':' && parse_host(text) != 0) return opener(text, nullptr);
  // A listener that exists already is used again for the next connection.
  if ((!tcp || net.listen_socket == INVALID_SOCKET) && !opener(nullptr, text)) return false;
  if (!tcp) return true;
  // Only a key press ends the wait; each slice blocks briefly instead of spinning.
  if (tcp_accept(text, 0)) return true;
  for (;;) {
    if (key_pressed()) return false;
    if (tcp_accept(text, ACCEPT_SLICE_MS)) return true;
  }
}

namespace {

ssize_t send_once(const uint8_t* bytes, uint32_t count) {
  int type = 0;
  socklen_t size = sizeof type;
  bool to_broadcast = getsockopt(net.data_socket, SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
                      type == SOCK_DGRAM && net.broadcast_dest.sin_family != 0;
  // MSG_NOSIGNAL: a TCP peer that has gone away gives an error, not a SIGPIPE.
  ssize_t sent = to_broadcast ? sendto(net.data_socket, bytes, count, MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*>(&net.broadcast_dest),
                                       sizeof net.broadcast_dest)
                              : send(net.data_socket, bytes, count, MSG_NOSIGNAL);
  return sent;
}

}  // namespace

bool net_send(const uint8_t* bytes, uint32_t count) {
  if (net.data_socket == INVALID_SOCKET) return false;
  ssize_t sent = send_once(bytes, count);
  // A lost connection is made again and the frame or record goes out on the new one.
  while (sent < 0 && net.stream && connection_lost(errno)) {
    if (!tcp_recover(errno)) return false;
    sent = send_once(bytes, count);
  }
  if (sent != static_cast<ssize_t>(count)) {
    report_error("");
    return false;
  }
  return true;
}

bool net_read(uint8_t* dst, uint32_t* count) {
  uint32_t copied = 0;
  while (copied < *count) {
    if (net.rx_pos == static_cast<uint32_t>(net.rx_length)) {
      net.rx_pos = 0;
      net.rx_length = static_cast<int32_t>(RX_BUFFER_SIZE);
      if (!net_receive()) {
        net.rx_length = 0;
        return false;
      }
      if (net.rx_length == 0) break;
    }
    dst[copied++] = net.rx_buffer[net.rx_pos++];
  }
  *count = copied;
  return true;
}

bool is_broadcast_address(uint32_t addr) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    report_error("");
    std::exit(1);
  }
  auto host_of = [](const sockaddr* sa) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
  };
  bool found = false;
  int entries = 0;
  for (ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (++entries > INTERFACE_ENTRIES) break;
    if ((ifa->ifa_flags & (IFF_UP | IFF_BROADCAST)) != (IFF_UP | IFF_BROADCAST)) continue;
    uint32_t own = host_of(ifa->ifa_addr);
    // An address configured without a broadcast address comes back with its own address in
    // that place; that is no broadcast address.
    if (ifa->ifa_broadaddr != nullptr && ifa->ifa_broadaddr->sa_family == AF_INET) {
      uint32_t broadcast = host_of(ifa->ifa_broadaddr);
      found = broadcast == addr && broadcast != own;
    }
    if (ifa->ifa_netmask != nullptr && (own | ~host_of(ifa->ifa_netmask)) == addr) found = true;
  }
  freeifaddrs(list);
  return found;
}

void net_discard_pending() {
  net.rx_pos = 0;
  net.rx_length = 0;
  if (net.data_socket == INVALID_SOCKET) return;
  // The socket's kind is known from its making: one system call less on every send.
  const bool stream = net.stream;
  bool error_taken = false;
  for (;;) {
    ssize_t got = recv(net.data_socket, net.rx_buffer, RX_BUFFER_SIZE, MSG_DONTWAIT);
    if (got > 0 || (got == 0 && !stream)) {  // data, or an empty datagram
      error_taken = false;
      continue;
    }
    // A connection that closed or reset since the last read (a gateway restarting between
    // two records) is made again before the send.
    if (stream && (got == 0 || connection_lost(errno))) {
      tcp_recover(got == 0 ? ECONNRESET : errno);
      break;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == EINTR) continue;
    // A datagram socket hands out an error left by an earlier send (port unreachable) once
    // and clears it; a second one in a row would not go away. A broken stream fails its
    // send, which recovers it.
    if (stream || error_taken) break;
    error_taken = true;
  }
}

Transport& net_transport() {
  static NetTransport transport;
  return transport;
}

void net_reset() {
  close_socket(&net.data_socket);
  close_socket(&net.listen_socket);
  std::memset(&net.broadcast_dest, 0, sizeof net.broadcast_dest);
  std::memset(&net.own_echo, 0, sizeof net.own_echo);
  net.rx_length = 0;
  net.rx_pos = 0;
  net.stream = false;
  net.endpoint[0] = '\0';
}
