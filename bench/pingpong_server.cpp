// pingpong_server: the bare reference node of the benchmark. For every record it receives it
// sends one valid acknowledgement of the record's size, and does nothing else: no parsing, no
// log, no allocation on the way. Over TCP it knows the record lengths from the image (the
// stream has no boundaries); over UDP each datagram is one record.
//
//   pingpong_server --tcp PORT --image IMAGE [--bind ADDR] [--ready-file F]
//   pingpong_server --udp PORT [--bind ADDR] [--ready-file F]
//
// PORT 0 picks a free port; the ready file then gets "PORT". Runs until killed; each TCP
// connection starts again at the image's first record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

struct Args {
  bool tcp = false;
  bool udp = false;
  unsigned port = 0;
  std::string bind_address = "127.0.0.1";
  std::string image;
  std::string ready_file;
};

int die(const char* what) {
  std::fprintf(stderr, "pingpong_server: %s: %s\n", what, std::strerror(errno));
  return 1;
}

bool send_all(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the records one after the other from the stream and answers each once it is whole.
void serve_connection(int fd, const bench::RecordList& records,
                      const std::vector<std::vector<uint8_t>>& acks) {
  static uint8_t buffer[65536];
  size_t have = 0;  // bytes in buffer not yet used
  size_t used = 0;
  size_t index = 0;
  for (;;) {
    const uint32_t length = records.lengths[index];
    while (have - used < length) {
      if (used > 0) {
        std::memmove(buffer, buffer + used, have - used);
        have -= used;
        used = 0;
      }
      const ssize_t n = recv(fd, buffer + have, sizeof buffer - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have += static_cast<size_t>(n);
    }
    used += length;
    const std::vector<uint8_t>& ack = acks[index];
    if (!send_all(fd, ack.data(), ack.size())) return;
    index = (index + 1) % records.count();
  }
}

int serve_tcp(int listener, const bench::RecordList& records) {
  std::vector<std::vector<uint8_t>> acks;
  for (size_t i = 0; i < records.count(); ++i)
    acks.push_back(bench::make_ack(records.lengths[i], static_cast<uint8_t>(i % 255)));
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return die("accept");
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve_connection(fd, records, acks);
    close(fd);
  }
}

int serve_udp(int fd) {
  std::vector<uint8_t> acks[256];
  for (uint32_t length = 1; length < 256; ++length) acks[length] = bench::make_ack(length, 0x10);
  static uint8_t datagram[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n =
        recvfrom(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return die("recvfrom");
    if (n == 0 || n > 255) continue;
    const std::vector<uint8_t>& ack = acks[n];
    sendto(fd, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if ((arg == "--tcp" || arg == "--udp") && value) {
      (arg == "--tcp" ? args.tcp : args.udp) = true;
      args.port = static_cast<unsigned>(std::strtoul(value, nullptr, 0));
    } else if (arg == "--bind" && value) {
      args.bind_address = value;
    } else if (arg == "--image" && value) {
      args.image = value;
    } else if (arg == "--ready-file" && value) {
      args.ready_file = value;
    } else {
      std::fprintf(stderr, "pingpong_server: bad argument %s\n", arg.c_str());
      return 2;
    }
    ++i;
  }
  if (args.tcp == args.udp || args.port > 65535 || (args.tcp && args.image.empty())) {
    std::fputs(
        "Usage: pingpong_server (--tcp PORT --image IMAGE | --udp PORT) [--bind ADDR]"
        " [--ready-file F]\n",
        stderr);
    return 2;
  }
  bench::RecordList records;
  std::string error;
  if (args.tcp && !bench::load_records(args.image, &records, &error)) {
    std::fprintf(stderr, "pingpong_server: %s\n", error.c_str());
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(args.port));
  if (inet_pton(AF_INET, args.bind_address.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "pingpong_server: bad address %s\n", args.bind_address.c_str());
    return 2;
  }
  const int fd = socket(AF_INET, args.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  int one = 1;
  if (fd < 0) return die("socket");
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return die("bind");
  if (args.tcp && listen(fd, 8) != 0) return die("listen");
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (!args.ready_file.empty() &&
      !bench::write_ready_file(args.ready_file, std::to_string(ntohs(address.sin_port)) + "\n"))
    return die("ready file");
  return args.tcp ? serve_tcp(fd, records) : serve_udp(fd);
}
