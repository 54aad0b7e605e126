#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "app/resources.h"

// Only regular files are boot images: a FIFO or a device has no size to take, and merely
// opening a device (a serial port, say) can have effects of its own. They are refused
// before they are opened; the descriptor is checked again against a swap in between.
bool file_load(const char* path, LoadedBuffer* out) {
  if (path == nullptr || path[0] == '\0' || out == nullptr) return false;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = false;
  uint8_t* data = nullptr;
  uint64_t got = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= UINT32_MAX) {
    const auto size = static_cast<uint64_t>(st.st_size);
    data = new (std::nothrow) uint8_t[size];
    if (data != nullptr) {
      ok = true;
      while (got < size) {
        const ssize_t n = read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;  // a file that shrank meanwhile ends early: keep what came
        got += static_cast<uint64_t>(n);
      }
    }
  }
  close(fd);
  if (!ok || got == 0) {
    delete[] data;
    return false;
  }
  out->data = data;
  out->size = static_cast<uint32_t>(got);
  return true;
}
