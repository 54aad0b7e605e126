#include "bootnode/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "bootnode/image_text.h"

namespace bootnode {

namespace {

using Clock = std::chrono::steady_clock;

enum class End { closed, stopped, failed, restart };

// What a read of the line returns besides a byte count, 0 at the end of the link and -1 with
// errno: the wait ran out, or a stop was asked.
constexpr ssize_t TIMED_OUT = -2;
constexpr ssize_t STOP_ASKED = -3;

// The log is written in batches: once the line goes quiet for a moment, before the node
// blocks for good, when a batch grows large or old, and at the end. A test that follows the
// log while the node runs sees each line within LOG_MAX_AGE.
constexpr int LOG_IDLE_MS = 2;
constexpr size_t LOG_BATCH = 64 * 1024;
constexpr auto LOG_MAX_AGE = std::chrono::milliseconds(50);

// A babbling node writes this many bytes this often: far more often than any reply wait.
constexpr size_t TALK_BYTES = 16;
constexpr auto TALK_EVERY = std::chrono::milliseconds(2);

// A unit kept while the node was busy, and where its reply goes (UDP: its sender).
struct Kept {
  Bytes unit;
  std::optional<sockaddr_in> from;
};

// What the node owes while it works on a unit: the reply held back until it is due, and the
// units that came meanwhile and were kept.
struct Work {
  bool busy = false;
  Clock::time_point due{};
  std::vector<Bytes> reply;
  std::optional<sockaddr_in> to;
  std::deque<Kept> kept;
};

struct Context {
  const RunOptions& options;
  Node& node;
  int log_fd;
  int stop_fd;
  Clock::time_point log_since{};  // when the oldest line not yet written came in
  bool log_held = false;
  Work work{};
  Bytes talk{};  // babble not yet written: the line gets it whole and in order
  Clock::time_point talk_next{};
  bool restarted = false;
};

bool write_all(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool write_text(int fd, const std::string& text) {
  return write_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void flush_log(Context& ctx) {
  ctx.log_held = false;
  const std::string lines = ctx.node.take_log();
  if (!lines.empty()) write_text(ctx.log_fd, lines);
}

// After a unit: keeps the new lines for the batch unless it is full or old.
void batch_log(Context& ctx) {
  const size_t size = ctx.node.log_size();
  if (size == 0) return;
  const Clock::time_point now = Clock::now();
  if (!ctx.log_held) {
    ctx.log_held = true;
    ctx.log_since = now;
  }
  if (size >= LOG_BATCH || now - ctx.log_since >= LOG_MAX_AGE) flush_log(ctx);
}

void fail(const char* what) {
  std::fprintf(stderr, "bootnode: %s: %s\n", what, std::strerror(errno));
}

// The ready line goes to standard output and, written whole, to the ready file.
bool announce(Context& ctx, const std::string& line) {
  write_text(STDOUT_FILENO, line + "\n");
  const std::string& path = ctx.options.ready_file;
  if (path.empty()) return true;
  const std::string temp = path + ".tmp";
  if (!write_file(temp, Bytes(line.begin(), line.end())) ||
      std::rename(temp.c_str(), path.c_str()) != 0) {
    fail("ready file");
    return false;
  }
  return true;
}

std::string address_text(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

bool make_address(const std::string& host, uint16_t port, sockaddr_in* out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

sockaddr_in local_address(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

// 1: `fd` is readable; 0: `timeout_ms` passed (-1 waits for ever); -1: stop asked.
int wait_input(int fd, int stop_fd, int timeout_ms) {
  for (;;) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    int n = poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[0].revents & POLLIN)) return -1;
    if (n == 0) return 0;
    return 1;
  }
}

// wait_input that writes the held log lines first when the line stays quiet for a moment;
// while units keep coming it costs no call of its own.
int wait_logging(Context& ctx, int fd, int timeout_ms) {
  if (ctx.node.log_size() > 0) {
    const int first = timeout_ms < 0 ? LOG_IDLE_MS : std::min(timeout_ms, LOG_IDLE_MS);
    const int ready = wait_input(fd, ctx.stop_fd, first);
    if (ready != 0) return ready;
    flush_log(ctx);
    if (timeout_ms >= 0) {
      timeout_ms -= first;
      if (timeout_ms <= 0) return 0;
    }
  }
  return wait_input(fd, ctx.stop_fd, timeout_ms);
}

// A read of a pty (or any fd poll can wait on) within `timeout_ms`.
ssize_t read_polled(Context& ctx, int fd, uint8_t* buffer, size_t size, int timeout_ms) {
  const int ready = wait_logging(ctx, fd, timeout_ms);
  if (ready < 0) return STOP_ASKED;
  if (ready == 0) return TIMED_OUT;
  return ::read(fd, buffer, size);
}

// Reads a socket by blocking in the receive call itself: a poll before every read would cost
// a system call and a wake-up per unit. The receive time-out stands in for poll's, and is set
// only when the wait changes. A stop cannot wake the receive call, so a thread waits for it,
// marks it, then shuts the socket's receiving side: a read returns 0 from then on, whether it
// was blocked already or starts later, so no stop slips in between the check and the read.
// (Linux does this for an unconnected datagram socket too, though shutdown() reports ENOTCONN.)
class SocketReader {
 public:
  SocketReader(int fd, int stop_fd) : fd_(fd), done_(eventfd(0, EFD_CLOEXEC)) {
    if (done_ < 0) return;
    watcher_ = std::thread([this, stop_fd] {
      if (wait_input(done_, stop_fd, -1) < 0) {
        stopped_ = true;
        shutdown(fd_, SHUT_RD);
      }
    });
  }
  // Ends the watcher before the caller closes the socket.
  ~SocketReader() {
    if (done_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(done_, &one, sizeof one);
    watcher_.join();
    close(done_);
  }
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;

  bool ok() const { return done_ >= 0; }

  // Within `timeout_ms` (-1: no limit; 0: only what is there already); `from` gets a
  // datagram's sender.
  ssize_t read(uint8_t* buffer, size_t size, int timeout_ms, sockaddr_in* from = nullptr) {
    if (stopped_) return STOP_ASKED;
    if (timeout_ms != 0) set_timeout(timeout_ms);
    socklen_t length = sizeof(sockaddr_in);
    const ssize_t n = recvfrom(fd_, buffer, size, timeout_ms == 0 ? MSG_DONTWAIT : 0,
                               reinterpret_cast<sockaddr*>(from), from ? &length : nullptr);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TIMED_OUT;
    if (n == 0 && stopped_) return STOP_ASKED;
    return n;
  }

 private:
  void set_timeout(int ms) {
    if (ms == timeout_ms_) return;
    timeval limit{};  // zero: no limit
    if (ms > 0) {
      limit.tv_sec = ms / 1000;
      limit.tv_usec = (ms % 1000) * 1000;
    }
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0) timeout_ms_ = ms;
  }

  const int fd_;
  const int done_;       // wakes the watcher when the reader ends
  int timeout_ms_ = -1;  // the socket's receive time-out now
  std::atomic<bool> stopped_{false};
  std::thread watcher_;
};

// A read of a socket within `timeout_ms`, like read_polled: held log lines cap the wait at
// LOG_IDLE_MS (the kernel rounds it to its clock tick), and are written when it runs out.
ssize_t read_socket(Context& ctx, SocketReader& socket, uint8_t* buffer, size_t size,
                    int timeout_ms, sockaddr_in* from = nullptr) {
  if (ctx.node.log_size() > 0 && (timeout_ms < 0 || timeout_ms > LOG_IDLE_MS))
    timeout_ms = LOG_IDLE_MS;
  const ssize_t n = socket.read(buffer, size, timeout_ms, from);
  if (n == TIMED_OUT) flush_log(ctx);
  return n;
}

// Writes a reply in its pieces; only the split knob makes more than one, and only then
// does the node pause, so that each piece leaves as a segment of its own.
void send_pieces(Context& ctx, int fd, const std::vector<Bytes>& pieces, const sockaddr_in* to) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Bytes& piece = pieces[i];
    bool sent =
        to ? sendto(fd, piece.data(), piece.size(), 0, reinterpret_cast<const sockaddr*>(to),
                    sizeof *to) == static_cast<ssize_t>(piece.size())
           : write_all(fd, piece.data(), piece.size());
    if (!sent) {
      ctx.node.note(std::string("reply not sent: ") + std::strerror(errno));
      break;
    }
  }
}

// -1 (no limit) counts as the latest.
int earliest(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// Milliseconds until `when`, rounded up so that a wait never ends before it; at least 0.
int until(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// A unit for the node: handled and answered at once, handled and answered when its time
// comes, or, while the node is busy, counted and kept or lost.
void take(Context& ctx, int fd, const uint8_t* bytes, size_t count, const sockaddr_in* from) {
  Work& work = ctx.work;
  const std::optional<sockaddr_in> sender = from ? std::optional<sockaddr_in>(*from) : std::nullopt;
  if (work.busy) {
    if (ctx.node.arrived_while_busy(bytes, count))
      work.kept.push_back({Bytes(bytes, bytes + count), sender});
    return;
  }
  std::vector<Bytes> reply = ctx.node.handle(bytes, count);
  const uint32_t busy_ms = ctx.node.busy_ms();
  if (busy_ms == 0) {
    send_pieces(ctx, fd, reply, from);
    return;
  }
  work.busy = true;
  work.due = Clock::now() + std::chrono::milliseconds(busy_ms);
  work.reply = std::move(reply);
  work.to = sender;
}

// Sends the held reply once it is due, then takes the kept units in turn.
void settle(Context& ctx, int fd) {
  Work& work = ctx.work;
  for (;;) {
    if (work.busy) {
      if (Clock::now() < work.due) return;
      work.busy = false;
      send_pieces(ctx, fd, work.reply, work.to ? &*work.to : nullptr);
    }
    if (work.kept.empty()) return;
    const Kept next = std::move(work.kept.front());
    work.kept.pop_front();
    take(ctx, fd, next.unit.data(), next.unit.size(), next.from ? &*next.from : nullptr);
  }
}

int work_wait(const Context& ctx) {
  return ctx.work.busy ? until(ctx.work.due) : -1;
}

// A babbling node's next bytes, written without blocking: what the line does not take now
// waits for the next turn, so the talk stays one unbroken stream.
void talk(Context& ctx, int fd, const sockaddr_in* to, bool socket) {
  if (!ctx.node.babbling() || Clock::now() < ctx.talk_next) return;
  ctx.talk_next = Clock::now() + TALK_EVERY;
  if (ctx.talk.empty()) ctx.talk = ctx.node.babble(TALK_BYTES);
  ssize_t n;
  if (!socket)
    n = ::write(fd, ctx.talk.data(), ctx.talk.size());
  else if (to)
    n = sendto(fd, ctx.talk.data(), ctx.talk.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(to), sizeof *to);
  else
    n = send(fd, ctx.talk.data(), ctx.talk.size(), MSG_DONTWAIT);
  if (n > 0) ctx.talk.erase(ctx.talk.begin(), ctx.talk.begin() + n);
}

int talk_wait(const Context& ctx) {
  return ctx.node.babbling() ? until(ctx.talk_next) : -1;
}

// A TCP gateway restarts once, right after answering the record named by --restart-after.
bool restart_due(Context& ctx) {
  const uint32_t after = ctx.options.restart_after;
  if (after == 0 || ctx.restarted || ctx.work.busy || ctx.node.stats().records < after)
    return false;
  ctx.restarted = true;
  ctx.node.note("gateway restart after record " + std::to_string(after) + ", down for " +
                std::to_string(ctx.options.restart_down_ms) + " ms" +
                (ctx.options.restart_reset ? ", connection reset" : ""));
  flush_log(ctx);
  return true;
}

void dispatch(Context& ctx, int fd, Bytes& unit) {
  take(ctx, fd, unit.data(), unit.size(), nullptr);
  unit.clear();
  batch_log(ctx);
}

// A byte stream (TCP, pty master in packet mode) cut into units. A command frame is complete
// when its own length says so. On TCP each send of the tool arrives whole, so anything else
// is a record as it stands; only a frame cut short waits for its rest.
//
// On a pty the tool's purge before every unit shows up as a flush status packet, and the
// tool then writes the first byte alone and the rest in one write. So a unit ends with the
// first data packet that brings bytes beyond its first (both come in one packet when the
// node reads late), whatever they look like. Only a unit still at its first byte waits for
// a silence: it may be all there is (a one-byte record), or the rest may be late.
End serve_stream(Context& ctx, int fd, bool pty) {
  std::optional<SocketReader> socket;
  if (!pty) {
    socket.emplace(fd, ctx.stop_fd);
    if (!socket->ok()) {
      fail("eventfd");
      return End::failed;
    }
  }
  Bytes pending;
  Clock::time_point last_byte = Clock::now();
  // How long the unit may still wait for more bytes: -1 without a unit, 0 once it is over.
  auto unit_wait = [&]() -> int {
    if (pending.empty()) return -1;
    // A lone first byte waits longer: the tool writes it alone and the rest after it.
    const auto gap = std::chrono::milliseconds(ctx.options.gap_ms * (pending.size() == 1 ? 2 : 1));
    // Rounded up, so the wait never ends before the gap has passed.
    return until(last_byte + gap);
  };
  uint8_t buffer[4097];
  for (;;) {
    settle(ctx, fd);
    talk(ctx, fd, nullptr, !pty);
    if (!pty && restart_due(ctx)) return End::restart;
    const int wait = earliest(unit_wait(), earliest(work_wait(ctx), talk_wait(ctx)));
    const ssize_t n = pty ? read_polled(ctx, fd, buffer, sizeof buffer, wait)
                          : read_socket(ctx, *socket, buffer, sizeof buffer, wait);
    if (n == STOP_ASKED) return End::stopped;
    if (n == TIMED_OUT) {
      // A socket's time-out may end a little early (a clock tick), or for the log alone.
      if (unit_wait() == 0) dispatch(ctx, fd, pending);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (!pending.empty())
        ctx.node.note("unit cut short by the end of the link: " + hex_bytes(pending));
      flush_log(ctx);
      if (n < 0 && errno != ECONNRESET) {
        fail("read");
        return End::failed;
      }
      return End::closed;
    }
    const uint8_t* data = buffer;
    size_t count = static_cast<size_t>(n);
    if (pty) {
      if (buffer[0] != TIOCPKT_DATA) {
        if ((buffer[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) && !pending.empty()) {
          ctx.node.note("unit cut short by the next frame: " + hex_bytes(pending));
          pending.clear();
        }
        continue;
      }
      ++data;
      --count;
      if (count == 0) continue;
    }
    pending.insert(pending.end(), data, data + count);
    last_byte = Clock::now();
    if (pty ? pending.size() >= 2
            : classify_unit(pending.data(), pending.size()) != UnitShape::need_more)
      dispatch(ctx, fd, pending);
  }
}

int tcp_socket() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  return fd;
}

void tune_connection(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int open_listener(const sockaddr_in& address) {
  int listener = tcp_socket();
  if (listener < 0) return -1;
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    fail("listen");
    close(listener);
    return -1;
  }
  return listener;
}

// Ends a connection for a gateway restart: a reset when asked, else an orderly close.
void drop_connection(const Context& ctx, int fd) {
  if (ctx.options.restart_reset) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close(fd);
}

// The gateway's time down; false when a stop was asked meanwhile.
bool stay_down(Context& ctx) {
  ctx.work = Work{};
  return wait_input(-1, ctx.stop_fd, static_cast<int>(ctx.options.restart_down_ms)) == 0;
}

int serve_tcp_listen(Context& ctx) {
  sockaddr_in address;
  if (!make_address(ctx.options.bind_address, ctx.options.port, &address)) {
    std::fprintf(stderr, "bootnode: --bind: not an IPv4 address: %s\n",
                 ctx.options.bind_address.c_str());
    return 1;
  }
  int listener = open_listener(address);
  if (listener < 0) return 1;
  address = local_address(listener);  // a restart listens on the port picked now
  if (!announce(ctx, "listening on " + address_text(address))) return 1;
  bool resumed = false;  // the connection after a restart goes on with the same run
  for (;;) {
    if (wait_input(listener, ctx.stop_fd, -1) < 0) break;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int connection = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fail("accept");
      return 1;
    }
    tune_connection(connection);
    if (!resumed) ctx.node.new_session();
    resumed = false;
    ctx.node.note("connection from " + address_text(peer));
    flush_log(ctx);
    const End end = serve_stream(ctx, connection, false);
    if (end == End::restart) {
      // Down means refused: the listener goes first, so that a peer that sees the
      // connection end cannot reach the old listener any more.
      close(listener);
      drop_connection(ctx, connection);
      if (!stay_down(ctx)) return 0;
      listener = open_listener(address);
      if (listener < 0) return 1;
      resumed = true;
      continue;
    }
    close(connection);
    if (end == End::failed) return 1;
    if (end == End::stopped || ctx.options.once) break;
    ctx.node.note("connection closed");
    flush_log(ctx);
  }
  close(listener);
  return 0;
}

int serve_tcp_connect(Context& ctx) {
  const std::string& text = ctx.options.connect_to;
  const size_t colon = text.rfind(':');
  char* end = nullptr;
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  sockaddr_in remote;
  if (*end != '\0' || port == 0 || port > 65535 ||
      !make_address(text.substr(0, colon), static_cast<uint16_t>(port), &remote)) {
    std::fprintf(stderr, "bootnode: --tcp-connect: want IPV4ADDR:PORT, got %s\n", text.c_str());
    return 1;
  }
  for (bool first = true;; first = false) {
    // The tool's listener may not be up yet: retry until it is, or the wait runs out.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ctx.options.connect_wait_ms);
    int fd = -1;
    for (;;) {
      fd = tcp_socket();
      if (fd < 0) return 1;
      if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) break;
      const int error = errno;
      close(fd);
      if (error != ECONNREFUSED || Clock::now() >= deadline) {
        errno = error;
        fail("connect");
        return 1;
      }
      if (wait_input(-1, ctx.stop_fd, 5) < 0) return 0;
    }
    tune_connection(fd);
    const std::string line =
        "connected " + address_text(local_address(fd)) + " -> " + address_text(remote);
    if (first && !announce(ctx, line)) return 1;
    if (!first) {
      ctx.node.note(line);
      flush_log(ctx);
    }
    const End finish = serve_stream(ctx, fd, false);
    if (finish == End::restart) {
      drop_connection(ctx, fd);
      if (!stay_down(ctx)) return 0;
      continue;
    }
    close(fd);
    return finish == End::failed ? 1 : 0;
  }
}

// Each datagram is a unit.
int serve_datagrams(Context& ctx, int fd) {
  SocketReader socket(fd, ctx.stop_fd);
  if (!socket.ok()) {
    fail("eventfd");
    return 1;
  }
  static uint8_t datagram[65536];
  std::optional<sockaddr_in> peer;  // a babbling node talks to the last sender
  for (;;) {
    settle(ctx, fd);
    if (peer) talk(ctx, fd, &*peer, true);
    const int wait = earliest(work_wait(ctx), peer ? talk_wait(ctx) : -1);
    sockaddr_in sender{};
    const ssize_t n = read_socket(ctx, socket, datagram, sizeof datagram, wait, &sender);
    if (n == STOP_ASKED) return 0;
    if (n <= 0) continue;  // a time-out, an error, or an empty datagram, which carries no unit
    peer = sender;
    take(ctx, fd, datagram, static_cast<size_t>(n), &sender);
    batch_log(ctx);
  }
}

int serve_udp(Context& ctx) {
  sockaddr_in address;
  if (!make_address(ctx.options.bind_address, ctx.options.port, &address)) {
    std::fprintf(stderr, "bootnode: --bind: not an IPv4 address: %s\n",
                 ctx.options.bind_address.c_str());
    return 1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("udp bind");
    if (fd >= 0) close(fd);
    return 1;
  }
  if (!announce(ctx, "udp on " + address_text(local_address(fd)))) {
    close(fd);
    return 1;
  }
  const int status = serve_datagrams(ctx, fd);
  close(fd);
  return status;
}

int serve_pty(Context& ctx) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    fail("pty");
    if (master >= 0) close(master);
    return 1;
  }
  const std::string slave = ptsname(master);
  // Holding the slave open keeps the master readable when the tool closes its side, and
  // lets the line start raw before the tool applies its own settings.
  int keep = open(slave.c_str(), O_RDWR | O_NOCTTY);
  termios raw{};
  if (keep < 0 || tcgetattr(keep, &raw) != 0) {
    fail("pty slave");
    if (keep >= 0) close(keep);
    close(master);
    return 1;
  }
  cfmakeraw(&raw);
  tcsetattr(keep, TCSANOW, &raw);
  int one = 1;
  // A babbling node must not block on a full line: it reads on, and writes what fits.
  if (ctx.options.node.timing.babble_after) fcntl(master, F_SETFL, O_NONBLOCK);
  if (ioctl(master, TIOCPKT, &one) != 0) {
    fail("TIOCPKT");
    close(keep);
    close(master);
    return 1;
  }
  const std::string& link = ctx.options.link_path;
  if (!link.empty()) {
    unlink(link.c_str());
    if (symlink(slave.c_str(), link.c_str()) != 0) {
      fail("--link");
      close(keep);
      close(master);
      return 1;
    }
  }
  int status =
      announce(ctx, "pty " + slave) && serve_stream(ctx, master, true) != End::failed ? 0 : 1;
  if (!link.empty()) unlink(link.c_str());
  close(keep);
  close(master);
  return status;
}

}  // namespace

int serve(const RunOptions& options, Node& node, int log_fd, int stop_fd) {
  Context ctx{options, node, log_fd, stop_fd};
  switch (options.transport) {
    case TransportKind::tcp_listen:
      return serve_tcp_listen(ctx);
    case TransportKind::tcp_connect:
      return serve_tcp_connect(ctx);
    case TransportKind::udp:
      return serve_udp(ctx);
    case TransportKind::pty:
      return serve_pty(ctx);
    case TransportKind::none:
      break;
  }
  return 1;
}

}  // namespace bootnode
