// What the resource and file loading tests share: byte buffers, files, loaded buffers the
// test frees, and a temporary directory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "app/resources.h"

namespace app_fixture {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes text_bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A loaded buffer owned by the test, which frees it (the tool itself never does).
struct Owned : LoadedBuffer {
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { delete[] data; }
};

// A fresh directory per test, removed afterwards. Paths come as narrow strings, which the
// tool's calls take on every system (a path's c_str() is wide on Windows).
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    while (path_.empty()) {
      const fs::path candidate =
          fs::temp_directory_path() / ("boot_app_" + std::to_string(random()));
      if (fs::create_directory(candidate)) path_ = candidate;
    }
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

}  // namespace app_fixture
