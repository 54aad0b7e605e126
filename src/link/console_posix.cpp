#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "link/console.h"

namespace {

int64_t last_counter = 0;  // nanoseconds of the previous elapsed_us reading
uint32_t last_error_code = 0;
int key_fd = STDIN_FILENO;

struct termios saved_termios;
volatile sig_atomic_t termios_saved = 0;

// The monotonic clock plays the performance counter; a clock that cannot be read is fatal.
int64_t counter_ns() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    report_error("\nPerformance Counter Error");
    std::exit(1);
  }
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The foreground process group of `fd` when it is our controlling terminal, else -1. Only
// with our group in front may we change its modes (from the background the change raises
// SIGTTOU, which stops the process), and only then is a byte waiting on it meant for us.
pid_t terminal_foreground(int fd) {
  const int saved_errno = errno;  // a report after a key check must see the link's error
  const pid_t foreground = tcgetpgrp(fd);
  errno = saved_errno;
  return foreground;
}

// Sets stdin's modes while we are in the foreground; skipped once a shell has moved us to the
// background, whose foreground job now owns the modes. SIGTTOU is blocked meanwhile, so a
// move between the check and the change cannot stop the process (signal handlers call this).
void set_terminal(const struct termios& modes) {
  sigset_t ttou;
  sigset_t previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &previous);
  if (terminal_foreground(STDIN_FILENO) == getpgrp()) tcsetattr(STDIN_FILENO, TCSANOW, &modes);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void restore_terminal() {
  if (termios_saved) set_terminal(saved_termios);
}

void restore_and_reraise(int sig) {
  restore_terminal();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

uint32_t elapsed_us() {
  int64_t previous = last_counter;
  last_counter = counter_ns();
  double us = static_cast<double>(last_counter - previous) / 1e9 * 1e6;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(us)));
}

void delay_us(uint32_t us) {
  int64_t start = counter_ns();
  double wanted = static_cast<double>(us);
  while (static_cast<double>(counter_ns() - start) / 1e9 * 1e6 < wanted) {
  }
}

bool key_pressed() {
  struct stat st;
  if (fstat(key_fd, &st) != 0 || S_ISREG(st.st_mode)) return false;
  if (S_ISCHR(st.st_mode)) {
    const pid_t foreground = terminal_foreground(key_fd);
    if (foreground != -1 && foreground != getpgrp()) return false;  // typed for another job
  }
  struct pollfd pfd = {key_fd, POLLIN, 0};
  if (poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0) return false;
  // A readable descriptor at end of file has nothing waiting: only a byte is a key.
  int waiting = 0;
  return ioctl(key_fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

void report_error(const char* format, ...) {
  uint32_t code = static_cast<uint32_t>(errno);
  if (code == last_error_code) return;
  last_error_code = code;
  if (format[0] != '\0') {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf(" ");
  }
  std::printf("%s\n", std::strerror(static_cast<int>(code)));
}

void console_begin() {
  // A background run (`boot ... &`, `timeout 60 boot ...`) leaves the terminal alone.
  if (!isatty(STDIN_FILENO) || terminal_foreground(STDIN_FILENO) != getpgrp() ||
      tcgetattr(STDIN_FILENO, &saved_termios) != 0)
    return;
  termios_saved = 1;
  std::atexit(restore_terminal);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, restore_and_reraise);
  struct termios raw = saved_termios;
  // Keys must be visible one at a time without Enter; Ctrl-C keeps working (ISIG stays).
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  set_terminal(raw);
}

void console_set_key_fd(int fd) {
  key_fd = fd;
}

void console_reset() {
  last_counter = 0;
  last_error_code = 0;
  key_fd = STDIN_FILENO;
}
