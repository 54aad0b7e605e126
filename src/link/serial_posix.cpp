// The serial port on Linux. termios2 sets the 28800 baud that has no Bxxx constant, so this
// file takes its termios from <asm/termbits.h> and must not include <termios.h>.
#include "link/serial_posix.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/major.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>

#include "link/console.h"
#include "link/serial.h"
#include "link/serial_device.h"

namespace {

constexpr int64_t READ_TIMEOUT_NS = 100'000'000;
constexpr int64_t WRITE_TIMEOUT_NS = 100'000'000;
// How often a wait in the kernel is broken to look at the clock and the key.
constexpr suseconds_t WAIT_SLICE_US = 20000;

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Milliseconds left until `deadline`, rounded up so a poll never ends before it.
int remaining_ms(int64_t deadline) {
  int64_t left = deadline - now_ns();
  return left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
}

void on_wait_slice(int) {}  // only breaks the wait in progress

bool is_pseudo_terminal(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned int m = major(st.st_rdev);
  return m == PTY_SLAVE_MAJOR ||
         (m >= UNIX98_PTY_SLAVE_MAJOR && m < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT);
}

LineCounts increments(const serial_icounter_struct& now, const serial_icounter_struct& before) {
  auto delta = [](int a, int b) { return static_cast<uint32_t>(a) - static_cast<uint32_t>(b); };
  LineCounts c;
  c.parity = delta(now.parity, before.parity);
  c.frame = delta(now.frame, before.frame);
  c.brk = delta(now.brk, before.brk);
  c.overrun = delta(now.overrun, before.overrun);
  c.buf_overrun = delta(now.buf_overrun, before.buf_overrun);
  return c;
}

// Final: the destructor's close() is this class's own.
class PosixSerialDevice final : public SerialDevice {
 public:
  ~PosixSerialDevice() override { close(); }

  bool open(const char* path) override {
    close();
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // TIOCEXCL does not stop root; the advisory lock stops every other instance of the tool.
    if (ioctl(fd, TIOCEXCL) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int error = errno == EWOULDBLOCK ? EBUSY : errno;
      ::close(fd);
      errno = error;
      return false;
    }
    fd_ = fd;
    pseudo_terminal_ = is_pseudo_terminal(fd);
    decoder_ = LineDecoder{};
    counted_ = ioctl(fd, TIOCGICOUNT, &counts_) == 0;
    decoder_.use_counts(counted_);
    // Best effort: a driver without these requests works all the same.
    struct serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
      serial.flags |= ASYNC_LOW_LATENCY;
      // A close must not wait (30 s by default) for output a wedged adapter never sends.
      serial.closing_wait = ASYNC_CLOSING_WAIT_NONE;
      ioctl(fd, TIOCSSERIAL, &serial);
    }
    int lines = TIOCM_DTR | TIOCM_RTS;  // no DTR and no RTS, as the line settings ask
    ioctl(fd, TIOCMBIC, &lines);
    return true;
  }

  void close() override {
    if (fd_ < 0) return;
    int saved = errno;  // a failure being reported must keep its code
    // Exclusivity outlives this descriptor while another one holds the tty open, and
    // would then refuse our own reopen. Output still queued is dropped, not waited for.
    ioctl(fd_, TIOCNXCL);
    ioctl(fd_, TCFLSH, TCOFLUSH);
    ::close(fd_);
    fd_ = -1;
    errno = saved;
  }

  bool apply(Parity parity) override {
    struct termios2 t;
    if (ioctl(fd_, TCGETS2, &t) != 0) return false;
    t.c_cflag &=
        ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE | CSTOPB | CRTSCTS | PARODD | CMSPAR | HUPCL);
    t.c_cflag |= BOTHER | CS8 | CREAD | CLOCAL | PARENB | CMSPAR;
    if (parity == Parity::mark) t.c_cflag |= PARODD;
    t.c_ispeed = SERIAL_BAUD;
    t.c_ospeed = SERIAL_BAUD;
    // Raw input with parity checking, errored bytes marked in the stream, nothing stripped.
    t.c_iflag = INPCK | PARMRK;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (ioctl(fd_, TCSETS2, &t) != 0) return false;

    // Drivers drop what they cannot do without saying so; read back what is in force.
    struct termios2 back;
    if (ioctl(fd_, TCGETS2, &back) != 0) return false;
    LineReadback got;
    got.cs8 = (back.c_cflag & CSIZE) == CS8;
    got.parity_enabled = (back.c_cflag & PARENB) != 0;
    got.stick_parity = (back.c_cflag & CMSPAR) != 0;
    got.odd = (back.c_cflag & PARODD) != 0;
    got.two_stop_bits = (back.c_cflag & CSTOPB) != 0;
    got.hardware_flow = (back.c_cflag & CRTSCTS) != 0;
    got.speed = back.c_ospeed;
    got.pseudo_terminal = pseudo_terminal_;
    if (!line_settings_held(parity, got)) {
      errno = EINVAL;
      return false;
    }
    return true;
  }

  // The waits live in write and read_byte.
  bool set_timeouts() override { return true; }

  int write(const uint8_t* bytes, uint32_t count) override {
    int64_t deadline = now_ns() + WRITE_TIMEOUT_NS;
    uint32_t done = 0;
    while (done < count) {
      ssize_t n = ::write(fd_, bytes + done, count - done);
      if (n > 0) {
        done += static_cast<uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return -1;
      int wait = remaining_ms(deadline);
      if (wait == 0) break;
      struct pollfd p = {fd_, POLLOUT, 0};
      int ready = poll(&p, 1, wait);
      if (ready < 0 && errno != EINTR) return -1;
      if (ready == 0) break;
      if (ready > 0 && (p.revents & POLLOUT) == 0) {
        errno = EIO;  // hung up or failed with no room to write ever again
        return -1;
      }
    }
    return done > INT_MAX ? INT_MAX : static_cast<int>(done);
  }

  bool drain(uint32_t timeout_us) override {
    const int fd = fd_;
    return run_interruptible([fd] { return ioctl(fd, TCSBRK, 1); }, timeout_us);
  }

  int read_byte(uint8_t* dst) override {
    int64_t deadline = now_ns() + READ_TIMEOUT_NS;
    for (;;) {
      if (decoder_.next(dst)) return 1;
      int wait = remaining_ms(deadline);
      if (wait == 0) return 0;
      struct pollfd p = {fd_, POLLIN, 0};
      int ready = poll(&p, 1, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (ready == 0) return 0;
      uint8_t raw[LineDecoder::CAPACITY];
      ssize_t n = ::read(fd_, raw, decoder_.room());
      if (n > 0) {
        decoder_.feed(raw, static_cast<size_t>(n));
      } else if (n == 0) {  // NOLINT(bugprone-branch-clone): each hang-up case keeps its reason
        errno = EIO;        // the line hung up
        return -1;
      } else if (errno != EAGAIN && errno != EINTR) {
        return -1;
      } else if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        errno = EIO;  // nothing to read and never will be
        return -1;
      }
    }
  }

  bool take_line_errors(uint32_t* flags) override {
    if (counted_) {
      serial_icounter_struct now;
      if (ioctl(fd_, TIOCGICOUNT, &now) != 0) return false;
      decoder_.count_errors(increments(now, counts_));
      counts_ = now;
    }
    *flags = decoder_.take_flags();
    return true;
  }

  bool purge() override {
    if (ioctl(fd_, TCFLSH, TCIOFLUSH) != 0) return false;
    // The errors counted so far belong to the bytes just discarded.
    decoder_.clear();
    if (counted_) ioctl(fd_, TIOCGICOUNT, &counts_);
    return true;
  }

  bool reset(const char* path) override { return serial_restart_tty("/sys", path); }

 private:
  int fd_ = -1;
  bool pseudo_terminal_ = false;
  bool counted_ = false;
  serial_icounter_struct counts_{};
  LineDecoder decoder_;
};

}  // namespace

void LineDecoder::feed(const uint8_t* bytes, size_t count) {
  if (count > room()) count = room();
  if (end_ + count > CAPACITY) {
    std::memmove(raw_, raw_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  std::memcpy(raw_ + end_, bytes, count);
  end_ += count;
}

void LineDecoder::count_errors(const LineCounts& inc) {
  pending_.parity += inc.parity;
  pending_.frame += inc.frame;
  pending_.brk += inc.brk;
  pending_.overrun += inc.overrun;
  pending_.buf_overrun += inc.buf_overrun;
}

bool LineDecoder::next(uint8_t* byte) {
  size_t queued = end_ - begin_;
  if (queued == 0) return false;
  uint8_t first = raw_[begin_];
  bool escaped = false;
  size_t used = 1;
  if (first == 0xFF) {
    if (queued < 2) return false;
    uint8_t second = raw_[begin_ + 1];
    if (second == 0xFF) {
      used = 2;
    } else if (second == 0x00) {
      if (queued < 3) return false;
      first = raw_[begin_ + 2];
      escaped = true;
      used = 3;
    }
    // Any other follower: the 0xFF came in before marking was on; it is plain data.
  }
  begin_ += used;
  *byte = first;
  last_byte_ = first;
  last_escaped_ = escaped;
  return true;
}

uint32_t LineDecoder::take_flags() {
  uint32_t flags = 0;
  if (pending_.overrun != 0) flags |= CE_OVERRUN;
  if (pending_.buf_overrun != 0) flags |= CE_RXOVER;
  pending_.overrun = 0;
  pending_.buf_overrun = 0;
  if (!last_escaped_) return flags;
  last_escaped_ = false;
  // One counted error per escaped byte. When kinds are mixed their order is unknown; the
  // parity errors, the common case under space parity, are given out first.
  if (counted_) {
    if (last_byte_ == 0 && pending_.brk != 0) {
      --pending_.brk;
      return flags | CE_BREAK;
    }
    if (pending_.parity != 0) {
      --pending_.parity;
      return flags | CE_RXPARITY;
    }
    if (pending_.frame != 0) {
      --pending_.frame;
      return flags | CE_FRAME;
    }
  }
  return flags | CE_RXPARITY;
}

void LineDecoder::clear() {
  begin_ = 0;
  end_ = 0;
  pending_ = LineCounts{};
  last_escaped_ = false;
}

bool line_settings_held(Parity wanted, const LineReadback& got) {
  if (!got.cs8 || !got.stick_parity || got.odd != (wanted == Parity::mark) || got.two_stop_bits ||
      got.hardware_flow)
    return false;
  if (!got.parity_enabled && !got.pseudo_terminal) return false;
  // A driver may report the rate its divisor really gives; within 1 % the line still works.
  uint64_t off = got.speed > SERIAL_BAUD ? got.speed - SERIAL_BAUD : SERIAL_BAUD - got.speed;
  return off * 100 <= SERIAL_BAUD;
}

bool run_interruptible(const std::function<int()>& call, uint32_t timeout_us) {
  static bool handler_set = false;
  if (!handler_set) {
    struct sigaction action {};
    action.sa_handler = on_wait_slice;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the signal must end the call's wait
    sigaction(SIGALRM, &action, nullptr);
    handler_set = true;
  }
  const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_us) * 1000;
  const itimerval slices = {{0, WAIT_SLICE_US}, {0, WAIT_SLICE_US}};
  setitimer(ITIMER_REAL, &slices, nullptr);
  int error = 0;
  while (call() != 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
    if (now_ns() >= deadline) {
      error = ETIME;
      break;
    }
    if (key_pressed()) {
      error = EINTR;
      break;
    }
  }
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  errno = error;
  return error == 0;
}

std::string serial_port_path(uint32_t number) {
  return "/dev/ttyS" + std::to_string(number - 1);
}

SerialDevice& serial_platform_device() {
  static PosixSerialDevice device;
  return device;
}

std::unique_ptr<SerialDevice> serial_posix_device() {
  return std::make_unique<PosixSerialDevice>();
}
