// Win32 calls rather than the C runtime: a text-mode CRT read would turn CR LF into LF and
// stop at a ^Z byte, and only a handle tells a file on disk from a device or a pipe.
#include <windows.h>

#include <cstdint>
#include <new>
#include <string>

#include "app/resources.h"

namespace {

// COM1, NUL or \\.\pipe\x name devices, not files. They are refused before they are
// opened: merely opening a serial port can reset the board behind it.
bool names_a_device(const char* path) {
  std::string full(MAX_PATH, '\0');
  DWORD length = GetFullPathNameA(path, static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length >= full.size()) {
    full.assign(length, '\0');
    length = GetFullPathNameA(path, static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (length == 0 || length >= full.size()) return true;  // no sound name: refuse it
  return full.compare(0, 4, "\\\\.\\") == 0;
}

}  // namespace

bool file_load(const char* path, LoadedBuffer* out) {
  if (path == nullptr || path[0] == '\0' || out == nullptr) return false;
  if (names_a_device(path)) return false;
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
    return false;
  // Other readers may share the file (a second run flashing another node from the same
  // image, a virus scanner); a writer may not, so the image cannot change under the read.
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = false;
  uint8_t* data = nullptr;
  uint64_t got = 0;
  LARGE_INTEGER size;
  // Checked again on the handle, against a swap after the look at the name.
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) && size.QuadPart > 0 &&
      static_cast<uint64_t>(size.QuadPart) <= UINT32_MAX) {
    const auto wanted = static_cast<uint64_t>(size.QuadPart);
    data = new (std::nothrow) uint8_t[wanted];
    if (data != nullptr) {
      ok = true;
      while (got < wanted) {
        DWORD n = 0;
        if (!ReadFile(file, data + got, static_cast<DWORD>(wanted - got), &n, nullptr)) {
          ok = false;
          break;
        }
        if (n == 0) break;  // a file that shrank meanwhile ends early: keep what came
        got += n;
      }
    }
  }
  CloseHandle(file);
  if (!ok || got == 0) {
    delete[] data;
    return false;
  }
  out->data = data;
  out->size = static_cast<uint32_t>(got);
  return true;
}
