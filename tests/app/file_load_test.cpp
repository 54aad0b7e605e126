// Boot files: the whole file or nothing, only regular files, never a handle left open.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "app/resources.h"
#include "app_fixture.h"

namespace {

using namespace app_fixture;

class FileLoadTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileLoadTest, LoadsTheWholeFile) {
  Bytes content(70000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 1);
  content[10] = 0;
  // Bytes a text-mode read would change: CR LF, and ^Z, which would end the file.
  content[20] = '\r', content[21] = '\n', content[30] = 0x1A;
  const std::string file = dir_ / "image.bin";
  write_bytes(file, content);
  Owned out;
  ASSERT_TRUE(file_load(file.c_str(), &out));
  ASSERT_EQ(out.size, content.size());
  EXPECT_EQ(Bytes(out.data, out.data + out.size), content);
}

TEST_F(FileLoadTest, RefusesWhatIsNoNonEmptyRegularFile) {
  write_bytes(dir_ / "empty", {});
  struct Case {
    std::string path;
    const char* what;
  };
  std::vector<Case> cases = {
      {dir_ / "missing", "missing file"},
      {dir_ / "empty", "empty file"},
      {"", "empty path"},
      {dir_.path(), "directory"},
      {dir_ / "", "directory, with a separator at the end"},
  };
#ifdef _WIN32
  cases.push_back({"NUL", "the null device by its name"});
  cases.push_back({"\\\\.\\NUL", "the null device by its device path"});
#else
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  cases.push_back({dir_ / "fifo", "FIFO (would block on open)"});
  cases.push_back({"/dev/null", "character device"});
#endif
  for (const auto& c : cases) {
    Owned out;
    EXPECT_FALSE(file_load(c.path.c_str(), &out)) << c.what;
    EXPECT_EQ(out.data, nullptr) << c.what;
  }
  Owned out;
  EXPECT_FALSE(file_load(nullptr, &out));
}

#ifdef _WIN32

// True when nothing else holds the file open: an exclusive open succeeds only then.
bool nobody_has_it_open(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

TEST_F(FileLoadTest, ClosesTheFileOnEveryPath) {
  write_bytes(dir_ / "one", {0x80, 0x01});
  write_bytes(dir_ / "empty", {});
  for (int i = 0; i < 50; ++i) {
    Owned out;
    EXPECT_TRUE(file_load((dir_ / "one").c_str(), &out));
    EXPECT_FALSE(file_load((dir_ / "empty").c_str(), &out));
  }
  EXPECT_TRUE(nobody_has_it_open(dir_ / "one"));
  EXPECT_TRUE(nobody_has_it_open(dir_ / "empty"));
}

// A named pipe is refused before it is opened: the server never sees a client.
TEST_F(FileLoadTest, NeverOpensAPipe) {
  const std::string name = "\\\\.\\pipe\\boot_file_load_" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT,
                                   1, 64, 64, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  Owned out;
  EXPECT_FALSE(file_load(name.c_str(), &out));
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING)) << "a client came";
  CloseHandle(server);
}

// Other readers may hold the image open; a writer may not.
TEST_F(FileLoadTest, SharesTheFileWithReadersOnly) {
  const std::string file = dir_ / "shared";
  write_bytes(file, {0x80, 0x01, 0x02});
  HANDLE reader = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  Owned read_beside;
  EXPECT_TRUE(file_load(file.c_str(), &read_beside));
  EXPECT_EQ(read_beside.size, 3u);
  CloseHandle(reader);

  HANDLE writer = CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  Owned while_written;
  EXPECT_FALSE(file_load(file.c_str(), &while_written));
  EXPECT_EQ(while_written.data, nullptr);
  CloseHandle(writer);
}

#else

TEST_F(FileLoadTest, ClosesTheFileOnEveryPath) {
  write_bytes(dir_ / "one", {0x80, 0x01});
  write_bytes(dir_ / "empty", {});
  auto open_count = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = open_count();
  for (int i = 0; i < 50; ++i) {
    Owned out;
    EXPECT_TRUE(file_load((dir_ / "one").c_str(), &out));
    EXPECT_FALSE(file_load((dir_ / "empty").c_str(), &out));
  }
  EXPECT_EQ(open_count(), before);
}

#endif

}  // namespace
