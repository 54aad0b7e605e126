// pingpong_client: the bare reference client of the benchmark. It sends every record of the
// image and blocks until the acknowledgement's bytes are in, so the time it takes is what the
// link itself costs for the same bytes.
//
//   pingpong_client --tcp ADDR:PORT IMAGE   plain TCP client; each record one send
//   pingpong_client --udp ADDR:PORT IMAGE   bound to the port it sends to, connected, as the tool
//   pingpong_client --pty PATH IMAGE        the serial schedule and nothing else: busy-wait
//                                           1000 us, write the first byte, busy-wait 381 us,
//                                           write the rest (no purge, parity switch or drain)
//
// Exit status 0 when every record got its acknowledgement.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bench_common.h"

namespace {

int die(const char* what) {
  std::fprintf(stderr, "pingpong_client: %s: %s\n", what, std::strerror(errno));
  return 1;
}

bool parse_endpoint(const std::string& text, sockaddr_in* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 0)));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void busy_wait_us(int64_t us) {
  const int64_t end = now_ns() + us * 1000;
  while (now_ns() < end) {
  }
}

bool write_all(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

int open_socket(bool tcp, const char* endpoint) {
  sockaddr_in remote;
  if (!parse_endpoint(endpoint, &remote)) {
    std::fprintf(stderr, "pingpong_client: bad endpoint %s\n", endpoint);
    return -1;
  }
  const int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return die("socket"), -1;
  if (!tcp) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = remote.sin_port;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return die("bind"), -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    return die("connect"), -1;
  return fd;
}

int open_pty(const char* path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (fd < 0 || tcgetattr(fd, &raw) != 0) return die(path), -1;
  cfmakeraw(&raw);
  tcsetattr(fd, TCSANOW, &raw);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode != "--tcp" && mode != "--udp" && mode != "--pty") {
    std::fputs(
        "Usage: pingpong_client (--tcp | --udp) ADDR:PORT IMAGE\n"
        "       pingpong_client --pty PATH IMAGE\n",
        stderr);
    return 2;
  }
  bench::RecordList records;
  std::string error;
  if (!bench::load_records(argv[3], &records, &error)) {
    std::fprintf(stderr, "pingpong_client: %s\n", error.c_str());
    return 1;
  }
  const bool pty = mode == "--pty";
  const bool stream = mode != "--udp";
  const int fd = pty ? open_pty(argv[2]) : open_socket(mode == "--tcp", argv[2]);
  if (fd < 0) return 1;

  uint8_t reply[512];
  for (size_t i = 0; i < records.count(); ++i) {
    const uint32_t length = records.lengths[i];
    const uint8_t* body = records.body(i);
    if (pty) {
      busy_wait_us(1000);
      if (!write_all(fd, body, 1)) return die("write");
      busy_wait_us(381);
      if (length > 1 && !write_all(fd, body + 1, length - 1)) return die("write");
    } else if (send(fd, body, length, 0) != static_cast<ssize_t>(length)) {
      return die("send");
    }
    const size_t want = bench::ack_size(length);
    size_t got = 0;
    while (got < want) {
      // A datagram is one reply whatever its size; a stream is read until the reply is in.
      const ssize_t n = read(fd, reply + got, sizeof reply - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return die("read");
      if (n == 0) {
        std::fputs("pingpong_client: the link closed\n", stderr);
        return 1;
      }
      got = stream ? got + static_cast<size_t>(n) : want;
    }
  }
  close(fd);
  return 0;
}
