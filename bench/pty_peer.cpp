// pty_peer: the bare reference node on a pseudo-terminal. It knows the image, so it answers
// each record the moment its last byte is in, with no wait for a pause on the line; the
// tool's time per record over it is then the mandated send sequence plus the tool's own
// overhead. The records must come in the image's order (the index wraps round, so one run
// after another works); a record that differs from the expected one is counted and reported
// on standard error when the peer is stopped.
//
//   pty_peer --image IMAGE --link PATH [--ready-file F]
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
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

volatile sig_atomic_t stop = 0;
void on_signal(int) {
  stop = 1;
}

int die(const char* what) {
  std::fprintf(stderr, "pty_peer: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string image, link, ready;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--image") {
      image = argv[i + 1];
    } else if (arg == "--link") {
      link = argv[i + 1];
    } else if (arg == "--ready-file") {
      ready = argv[i + 1];
    } else {
      break;
    }
  }
  if (image.empty() || link.empty() || argc % 2 == 0) {
    std::fputs("Usage: pty_peer --image IMAGE --link PATH [--ready-file F]\n", stderr);
    return 2;
  }
  bench::RecordList records;
  std::string error;
  if (!bench::load_records(image, &records, &error)) {
    std::fprintf(stderr, "pty_peer: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::vector<uint8_t>> acks;
  for (size_t i = 0; i < records.count(); ++i)
    acks.push_back(bench::make_ack(records.lengths[i], static_cast<uint8_t>(i % 255)));

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return die("pty");
  const char* slave = ptsname(master);
  // Held open so that the master stays usable between two runs of the tool.
  const int keep = open(slave, O_RDWR | O_NOCTTY);
  termios raw{};
  if (keep < 0 || tcgetattr(keep, &raw) != 0) return die("pty slave");
  cfmakeraw(&raw);
  tcsetattr(keep, TCSANOW, &raw);
  // Packet mode: the tool's purge before each send arrives as a status packet, not as data.
  int one = 1;
  if (ioctl(master, TIOCPKT, &one) != 0) return die("TIOCPKT");
  unlink(link.c_str());
  if (symlink(slave, link.c_str()) != 0) return die("symlink");

  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  if (!ready.empty() && !bench::write_ready_file(ready, std::string(slave) + "\n"))
    return die("ready file");

  uint8_t packet[4097];
  std::vector<uint8_t> got;
  size_t index = 0;
  unsigned long answered = 0, wrong = 0;
  while (!stop) {
    const ssize_t n = read(master, packet, sizeof packet);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) {
      // No slave open at the moment; cannot happen while `keep` holds it, but never spin.
      pollfd p = {master, POLLIN, 0};
      poll(&p, 1, 10);
      continue;
    }
    if (n < 0) return die("read");
    if (n == 0 || packet[0] != TIOCPKT_DATA) continue;
    got.insert(got.end(), packet + 1, packet + n);
    const uint32_t length = records.lengths[index];
    if (got.size() < length) continue;
    if (got.size() != length || std::memcmp(got.data(), records.body(index), length) != 0) ++wrong;
    got.clear();
    const std::vector<uint8_t>& ack = acks[index];
    if (write(master, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size()))
      return die("write");
    ++answered;
    index = (index + 1) % records.count();
  }
  unlink(link.c_str());
  std::fprintf(stderr, "pty_peer: %lu records answered, %lu not as expected\n", answered, wrong);
  return wrong == 0 ? 0 : 1;
}
