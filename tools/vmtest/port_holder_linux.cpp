// port_holder: keeps a serial port busy the way another instance of boot would (the device
// open, its advisory lock taken) until the device goes away under it, then lets go at once.
// The test guest runs it to make boot fail its opens until boot restarts the port's device.
//
//   port_holder DEVICE READY_FILE
//
// READY_FILE is created once the lock is held. The hang-up of a device that leaves ends the
// wait; the descriptor, and with it the lock and the port's number, is released right away,
// so the device comes back under the same name.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: port_holder DEVICE READY_FILE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "port_holder: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  int ready = open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (ready >= 0) close(ready);
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) break;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  close(fd);
  std::printf("port_holder: %s went away, released\n", argv[1]);
  return 0;
}
