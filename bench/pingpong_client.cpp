// pingpong_client: the bare reference client of the benchmark. It sends every record of the
// image as one send and blocks until the acknowledgement's bytes are in, with the same socket
// shape as the tool (UDP: bound to the port it sends to, connected; TCP: plain client), so
// the time it takes is what the link itself costs for the same bytes.
//
//   pingpong_client --tcp ADDR:PORT IMAGE
//   pingpong_client --udp ADDR:PORT IMAGE
//
// Exit status 0 when every record got its acknowledgement.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "--tcp") != 0 && std::strcmp(argv[1], "--udp") != 0)) {
    std::fputs("Usage: pingpong_client (--tcp | --udp) ADDR:PORT IMAGE\n", stderr);
    return 2;
  }
  const bool tcp = std::strcmp(argv[1], "--tcp") == 0;
  sockaddr_in remote;
  if (!parse_endpoint(argv[2], &remote)) {
    std::fprintf(stderr, "pingpong_client: bad endpoint %s\n", argv[2]);
    return 2;
  }
  bench::RecordList records;
  std::string error;
  if (!bench::load_records(argv[3], &records, &error)) {
    std::fprintf(stderr, "pingpong_client: %s\n", error.c_str());
    return 1;
  }

  const int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return die("socket");
  if (!tcp) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = remote.sin_port;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return die("bind");
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return die("connect");

  uint8_t reply[512];
  for (size_t i = 0; i < records.count(); ++i) {
    const uint32_t length = records.lengths[i];
    if (send(fd, records.body(i), length, 0) != static_cast<ssize_t>(length)) return die("send");
    const size_t want = bench::ack_size(length);
    size_t got = 0;
    while (got < want) {
      // A datagram is one reply whatever its size; a stream is read until the reply is in.
      const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return n == 0 ? (std::fputs("pingpong_client: closed\n", stderr), 1) : die("recv");
      got = tcp ? got + static_cast<size_t>(n) : want;
    }
  }
  close(fd);
  return 0;
}
