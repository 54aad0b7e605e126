#include "support/key_pipe.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <stdexcept>

#include "link/console.h"

namespace {

#ifdef _WIN32
// Binary, so the key byte is the byte written; not inherited, so no child process keeps
// the write end open.
int open_pipe(int fds[2]) {
  return _pipe(fds, 256, _O_BINARY | _O_NOINHERIT);
}
int close_fd(int fd) {
  return _close(fd);
}
int write_byte(int fd, const char* byte) {
  return _write(fd, byte, 1);
}
#else
int open_pipe(int fds[2]) {
  return pipe(fds);
}
int close_fd(int fd) {
  return close(fd);
}
int write_byte(int fd, const char* byte) {
  return static_cast<int>(write(fd, byte, 1));
}
#endif

}  // namespace

KeyPipe::KeyPipe() {
  if (open_pipe(fds_) != 0) throw std::runtime_error("pipe");
  console_set_key_fd(fds_[0]);
}

KeyPipe::~KeyPipe() {
  console_set_key_fd(0);
  close_fd(fds_[0]);
  close_fd(fds_[1]);
}

void KeyPipe::press() {
  char key = 'k';
  if (write_byte(fds_[1], &key) != 1) throw std::runtime_error("key write");
}
