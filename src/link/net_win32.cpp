// The network link over Winsock 2: UDP client (unicast or broadcast), UDP bound, TCP client
// and TCP listener, with one receive buffer that many one-byte reads are served from.
#include <winsock2.h>
#include <ws2tcpip.h>
// Only after winsock2.h, which keeps the old winsock.h out.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/console.h"
#include "link/net.h"

namespace {

// Room of the interface list: entries beyond it are not looked at.
constexpr DWORD INTERFACE_ENTRIES = 10;
static_assert(sizeof(INTERFACE_INFO) == 76, "the interface list is read in 76-byte entries");
// Room for a second look when the first list did not fit.
constexpr DWORD INTERFACE_ENTRIES_MAX = 256;
// How long the listener waits for a connection between two key checks.
constexpr long ACCEPT_SLICE_US = 30000;
constexpr DWORD RECONNECT_PAUSE_MS = 100;

struct NetLink {
  WSADATA sockets_started{};  // started once wVersion is nonzero
  SOCKET data_socket = INVALID_SOCKET;
  SOCKET listen_socket = INVALID_SOCKET;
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

// The console reports the thread's last error; Winsock's code is put there explicitly so
// the report names the failed socket call whatever ran in between.
void report_socket_error(int code) {
  SetLastError(static_cast<DWORD>(code));
  report_error("");
}

void report_socket_error() {
  report_socket_error(WSAGetLastError());
}

// 0 once the socket library is started, else the start-up's error code.
int start_sockets() {
  if (net.sockets_started.wVersion != 0) return 0;
  int code = WSAStartup(MAKEWORD(2, 2), &net.sockets_started);
  if (code != 0) net.sockets_started.wVersion = 0;  // tried again by the next open
  return code;
}

void close_socket(SOCKET* s) {
  if (*s != INVALID_SOCKET) closesocket(*s);
  *s = INVALID_SOCKET;
}

// A new data socket starts with nothing buffered: bytes of the old one belong to no reply.
void replace_data_socket(SOCKET s, bool stream) {
  close_socket(&net.data_socket);
  net.data_socket = s;
  net.stream = stream;
  net.rx_length = 0;
  net.rx_pos = 0;
}

sockaddr_in ipv4_address(uint32_t host, uint32_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(host);
  return addr;
}

bool set_int_option(SOCKET s, int level, int option, int value) {
  return setsockopt(s, level, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool bind_to(SOCKET s, const sockaddr_in& addr) {
  return bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool connect_to(SOCKET s, const sockaddr_in& addr) {
  return connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// 1 when `s` has something to read (data, a close or an error) within `wait_us`, 0 when
// not, SOCKET_ERROR when the wait itself failed.
int wait_readable(SOCKET s, long wait_us) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval wait = {0, wait_us};
  return select(0, &set, nullptr, nullptr, &wait);
}

// Reports the failed call, then drops the half-made socket.
bool fail_open(SOCKET s) {
  report_socket_error();
  closesocket(s);
  return false;
}

sockaddr_in broadcast_source(SOCKET s, const sockaddr_in& dest) {
  sockaddr_in source{};
  sockaddr_in bound{};
  int size = sizeof source;
  // A connected probe shows which local address the system sends to `dest` from.
  SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  bool known = probe != INVALID_SOCKET && set_int_option(probe, SOL_SOCKET, SO_BROADCAST, 1) &&
               connect_to(probe, dest) &&
               getsockname(probe, reinterpret_cast<sockaddr*>(&source), &size) == 0;
  if (probe != INVALID_SOCKET) closesocket(probe);
  size = sizeof bound;
  if (!known || getsockname(s, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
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

[[noreturn]] void interface_query_failed(int code) {
  report_socket_error(code);
  std::exit(1);
}

// The interface list as the system gives it, asked on `s`.
bool broadcast_on(SOCKET s, uint32_t addr) {
  INTERFACE_INFO room[INTERFACE_ENTRIES];
  const INTERFACE_INFO* list = room;
  DWORD bytes = 0;
  std::vector<INTERFACE_INFO> more;
  if (WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, room, sizeof room, &bytes, nullptr,
               nullptr) != 0) {
    const int code = WSAGetLastError();
    if (code != WSAEFAULT && code != WSAENOBUFS) interface_query_failed(code);
    // More interfaces than room: the first ten decide, as if the list had been cut there,
    // rather than a machine with many adapters being unable to use the network link.
    more.resize(INTERFACE_ENTRIES_MAX);
    if (WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, more.data(),
                 static_cast<DWORD>(more.size() * sizeof(INTERFACE_INFO)), &bytes, nullptr,
                 nullptr) != 0)
      interface_query_failed(WSAGetLastError());
    list = more.data();
  }
  DWORD entries = bytes / sizeof(INTERFACE_INFO);
  if (entries > INTERFACE_ENTRIES) entries = INTERFACE_ENTRIES;
  auto host_of = [](const sockaddr_gen& sa) { return ntohl(sa.AddressIn.sin_addr.s_addr); };
  for (DWORD i = 0; i < entries; ++i) {
    const INTERFACE_INFO& entry = list[i];
    if ((entry.iiFlags & (IFF_UP | IFF_BROADCAST)) != (IFF_UP | IFF_BROADCAST)) continue;
    const uint32_t own = host_of(entry.iiAddress);
    // One's own address is never a broadcast address, whatever an entry reports.
    const uint32_t broadcast = host_of(entry.iiBroadcastAddress);
    if (broadcast == addr && broadcast != own) return true;
    if ((own | ~host_of(entry.iiNetmask)) == addr) return true;
  }
  return false;
}

bool udp_open(const char* remote, const char* local) {
  if (start_sockets() != 0) return false;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    report_socket_error();
    return false;
  }
  if (!set_int_option(s, SOL_SOCKET, SO_BROADCAST, 1) ||
      !set_int_option(s, IPPROTO_IP, IP_MULTICAST_LOOP, 0)) {
    closesocket(s);
    return false;
  }
  // The client sends from the port it sends to: gateways answer to that port.
  uint32_t port = parse_port(local) & 0xFFFF;
  if (port == 0) port = parse_port(remote);
  if (!bind_to(s, ipv4_address(parse_host(local), port))) return fail_open(s);
  std::memset(&net.broadcast_dest, 0, sizeof net.broadcast_dest);
  std::memset(&net.own_echo, 0, sizeof net.own_echo);
  if (!has_text(remote)) {
    replace_data_socket(s, false);
    return true;
  }
  sockaddr_in peer = ipv4_address(parse_host(remote), parse_port(remote));
  if (broadcast_on(s, parse_host(remote))) {
    // Not connected, so answers from whichever node holds the address come in.
    net.broadcast_dest = peer;
    net.own_echo = broadcast_source(s, peer);
    replace_data_socket(s, false);
    return true;
  }
  if (!connect_to(s, peer)) return fail_open(s);
  replace_data_socket(s, false);
  return true;
}

// The listener sets no address option: a plain bind on Windows already takes a port whose
// earlier connections linger in TIME_WAIT, SO_REUSEADDR there would let another program
// take over a port in use, and SO_EXCLUSIVEADDRUSE could refuse the port right after a run.
bool tcp_open(const char* remote, const char* local) {
  if (start_sockets() != 0) return false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    report_socket_error();
    return false;
  }
  if (!bind_to(s, ipv4_address(parse_host(local), parse_port(local)))) return fail_open(s);
  if (has_text(remote)) {
    if (!connect_to(s, ipv4_address(parse_host(remote), parse_port(remote)))) return fail_open(s);
    replace_data_socket(s, true);
    return true;
  }
  if (listen(s, SOMAXCONN) != 0) return fail_open(s);
  close_socket(&net.listen_socket);
  net.listen_socket = s;
  return true;
}

// Accepts a connection that arrives within `wait_us`; `text` gets the peer as "addr:port".
bool tcp_accept(char* text, long wait_us) {
  int ready = wait_readable(net.listen_socket, wait_us);
  if (ready == SOCKET_ERROR) {
    report_socket_error();
    return false;
  }
  if (ready == 0) return false;
  sockaddr_in peer{};
  int size = sizeof peer;
  replace_data_socket(INVALID_SOCKET, true);
  SOCKET s = accept(net.listen_socket, reinterpret_cast<sockaddr*>(&peer), &size);
  if (s == INVALID_SOCKET) {
    report_socket_error();
    return false;
  }
  net.data_socket = s;
  if (text != nullptr)
    std::snprintf(text, ENDPOINT_TEXT_SIZE, "%s:%u", inet_ntoa(peer.sin_addr),
                  static_cast<unsigned>(ntohs(peer.sin_port)));
  return true;
}

// Errors after which a TCP connection carries nothing more.
bool connection_lost(int code) {
  return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAENOTCONN ||
         code == WSAESHUTDOWN || code == WSAETIMEDOUT || code == WSAENETRESET ||
         code == WSAEHOSTUNREACH || code == WSAENETUNREACH;
}

bool tcp_reconnect() {
  if (net.listen_socket != INVALID_SOCKET) return tcp_accept(nullptr, ACCEPT_SLICE_US);
  return tcp_open(net.endpoint, nullptr);
}

// A gateway that closed or reset the connection (it restarted, say) is reached again the way
// a serial port is: report once, close, pause, then connect again, or wait for the gateway
// to connect again, until it works. False when a key press gave up.
bool tcp_recover(int code) {
  SetLastError(static_cast<DWORD>(code));
  report_error("\nError %s", net.endpoint);
  replace_data_socket(INVALID_SOCKET, true);
  for (;;) {
    Sleep(RECONNECT_PAUSE_MS);
    if (tcp_reconnect()) return true;
    if (key_pressed()) return false;
  }
}

// One receive into rx_buffer of at most rx_length bytes; rx_length 0 when the wait expired.
// The wait is a select, not a receive time-out: Windows leaves a socket whose blocking
// receive timed out in an undefined state.
bool net_receive() {
  if (net.data_socket == INVALID_SOCKET) return false;
  for (;;) {
    int ready = wait_readable(net.data_socket, static_cast<long>(RECEIVE_WAIT_US));
    if (ready == SOCKET_ERROR) {
      report_socket_error();
      return false;
    }
    if (ready == 0) {
      net.rx_length = 0;
      return true;
    }
    sockaddr_in from{};
    int size = sizeof from;
    int got = recvfrom(net.data_socket, reinterpret_cast<char*>(net.rx_buffer), net.rx_length, 0,
                       reinterpret_cast<sockaddr*>(&from), &size);
    if (got == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      // A datagram longer than the buffer fills it and loses its tail, as elsewhere: the
      // bytes that came are handed out, not thrown away with an error.
      if (net.stream && connection_lost(code)) {
        tcp_recover(code);
        return false;
      }
      if (code != WSAEMSGSIZE) {
        report_socket_error(code);
        return false;
      }
      got = net.rx_length;
    }
    if (got == 0 && net.stream) {
      // The peer closed the connection: the bytes still owed come on the next one.
      tcp_recover(WSAECONNRESET);
      return false;
    }
    if (got == 0) return false;
    // Our own frame is no reply: wait on for the node's.
    if (is_own_echo(from)) continue;
    net.rx_length = got;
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
    if (tcp_accept(text, ACCEPT_SLICE_US)) return true;
  }
}

namespace {

int send_once(const uint8_t* bytes, uint32_t count) {
  int type = 0;
  int size = sizeof type;
  bool to_broadcast = getsockopt(net.data_socket, SOL_SOCKET, SO_TYPE,
                                 reinterpret_cast<char*>(&type), &size) == 0 &&
                      type == SOCK_DGRAM && net.broadcast_dest.sin_family != 0;
  const char* data = reinterpret_cast<const char*>(bytes);
  const int length = static_cast<int>(count);
  int sent = to_broadcast ? sendto(net.data_socket, data, length, 0,
                                   reinterpret_cast<const sockaddr*>(&net.broadcast_dest),
                                   sizeof net.broadcast_dest)
                          : send(net.data_socket, data, length, 0);
  return sent;
}

}  // namespace

bool net_send(const uint8_t* bytes, uint32_t count) {
  if (net.data_socket == INVALID_SOCKET) return false;
  int sent = send_once(bytes, count);
  // A lost connection is made again and the frame or record goes out on the new one.
  while (sent == SOCKET_ERROR && net.stream && connection_lost(WSAGetLastError())) {
    if (!tcp_recover(WSAGetLastError())) return false;
    sent = send_once(bytes, count);
  }
  if (sent != static_cast<int>(count)) {
    report_socket_error();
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
  if (net.data_socket != INVALID_SOCKET) return broadcast_on(net.data_socket, addr);
  // No link yet: ask on a socket of its own.
  if (int code = start_sockets(); code != 0) interface_query_failed(code);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) interface_query_failed(WSAGetLastError());
  bool found = broadcast_on(s, addr);
  closesocket(s);
  return found;
}

void net_discard_pending() {
  net.rx_pos = 0;
  net.rx_length = 0;
  if (net.data_socket == INVALID_SOCKET) return;
  // The socket's kind is known from its making: one system call less on every send.
  const bool stream = net.stream;
  bool error_taken = false;
  while (wait_readable(net.data_socket, 0) == 1) {
    int got = recv(net.data_socket, reinterpret_cast<char*>(net.rx_buffer),
                   static_cast<int>(RX_BUFFER_SIZE), 0);
    if (got > 0 || (got == 0 && !stream)) {  // data, or an empty datagram
      error_taken = false;
      continue;
    }
    const int code = got == 0 ? WSAECONNRESET : WSAGetLastError();
    // A connection that closed or reset since the last read (a gateway restarting between
    // two records) is made again before the send.
    if (stream && (got == 0 || connection_lost(code))) {
      tcp_recover(code);
      break;
    }
    // An over-long datagram is gone all the same.
    if (code == WSAEMSGSIZE) {
      error_taken = false;
      continue;
    }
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
