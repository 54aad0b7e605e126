#include "support/key_pipe.h"

#include <unistd.h>

#include <stdexcept>

#include "link/console.h"

KeyPipe::KeyPipe() {
  if (pipe(fds_) != 0) throw std::runtime_error("pipe");
  console_set_key_fd(fds_[0]);
}

KeyPipe::~KeyPipe() {
  console_set_key_fd(0);
  close(fds_[0]);
  close(fds_[1]);
}

void KeyPipe::press() {
  char key = 'k';
  if (write(fds_[1], &key, 1) != 1) throw std::runtime_error("key write");
}
