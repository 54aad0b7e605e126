// Built-in resources on Windows: RCDATA resources read by name from a fixture program,
// which also runs to find its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/resources.h"
#include "app_fixture.h"

#ifndef RESOURCE_FIXTURE
#error "RESOURCE_FIXTURE must name the fixture program that carries the resources"
#endif

namespace {

using namespace app_fixture;

Bytes bytes_of(const LoadedBuffer& b) {
  return Bytes(b.data, b.data + b.size);
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ResourcesWin32 : public ::testing::Test {
 protected:
  void TearDown() override { resources_set_exe_path(nullptr); }

  bool load_from(const fs::path& file, const char* name, LoadedBuffer* out) {
    exe_ = file.string();
    resources_set_exe_path(exe_.c_str());
    return builtin_load(name, out);
  }

  const fs::path fixture_ = RESOURCE_FIXTURE;
  TempDir dir_;
  std::string exe_;
};

TEST_F(ResourcesWin32, CopiesEachRawDataResourceByName) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"TITLE", text_bytes("Fixture Title")},
      {"CMDLINE", text_bytes("-5 -n0x12 -v\n")},
      {"BOOTFILE", {0x80, 0x00, 0xFF, 0x01, 0x00, 0x00, 0xA5}},  // zeros inside, not text
      {"TITLEX", text_bytes("a longer name")},
  };
  for (const auto& c : cases) {
    Owned out;
    ASSERT_TRUE(load_from(fixture_, c.name, &out)) << c.name;
    EXPECT_EQ(bytes_of(out), c.bytes) << c.name;
  }
}

TEST_F(ResourcesWin32, AbsentEmptyOrOtherTypeIsAbsent) {
  const struct {
    const char* name;
    const char* what;
  } cases[] = {
      {"EMPTY", "a raw-data resource of 0 bytes"},
      {"NOTDATA", "a resource of another type"},
      {"TITL", "a prefix of a name"},
      {"OTHER", "no such name"},
      {"", "empty name"},
  };
  for (const auto& c : cases) {
    Owned out;
    EXPECT_FALSE(load_from(fixture_, c.name, &out)) << c.what;
    EXPECT_EQ(out.data, nullptr) << c.what;
  }
}

TEST_F(ResourcesWin32, NoModuleHasNoResources) {
  write_file(dir_ / "text.exe", "TITLE is not here");
  write_file(dir_ / "empty.exe", "");
  const struct {
    fs::path path;
    const char* what;
  } cases[] = {
      {dir_ / "missing.exe", "missing file"},
      {dir_ / "text.exe", "a text file"},
      {dir_ / "empty.exe", "an empty file"},
      {dir_.path(), "a directory"},
      {"", "empty path"},
  };
  for (const auto& c : cases) {
    Owned out;
    EXPECT_FALSE(load_from(c.path, "TITLE", &out)) << c.what;
    EXPECT_EQ(out.data, nullptr) << c.what;
  }
}

// Our own executable (the test program) carries none of the resources, also after another
// module was read.
TEST_F(ResourcesWin32, OwnExecutableWithoutResourcesHasNone) {
  Owned title;
  ASSERT_TRUE(load_from(fixture_, "TITLE", &title));
  resources_set_exe_path(nullptr);
  for (const char* name : {"TITLE", "CMDLINE", "BOOTFILE"}) {
    Owned out;
    EXPECT_FALSE(builtin_load(name, &out)) << name;
  }
}

// The module is let go after every load: the file can then be replaced or deleted.
TEST_F(ResourcesWin32, LetsTheFileGoAfterEachLoad) {
  const fs::path copy = dir_ / "copy.exe";
  fs::copy_file(fixture_, copy);
  for (int i = 0; i < 3; ++i) {
    Owned out;
    EXPECT_TRUE(load_from(copy, "BOOTFILE", &out));
    EXPECT_FALSE(load_from(copy, "OTHER", &out));
  }
  HANDLE only_us = CreateFileA(copy.string().c_str(), GENERIC_READ | DELETE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(only_us, INVALID_HANDLE_VALUE) << GetLastError();
  if (only_us != INVALID_HANDLE_VALUE) CloseHandle(only_us);
  std::error_code ec;
  EXPECT_TRUE(fs::remove(copy, ec)) << ec.message();
}

// Runs a program and gives back what it wrote to stdout.
std::string run_capture(const std::string& command_line, DWORD* status) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return "";
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child = {};
  std::string line = command_line;
  const bool started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &child);
  CloseHandle(write_end);
  std::string out;
  if (started) {
    char chunk[256];
    DWORD got = 0;
    while (ReadFile(read_end, chunk, sizeof(chunk), &got, nullptr) && got > 0)
      out.append(chunk, got);
    WaitForSingleObject(child.hProcess, INFINITE);
    GetExitCodeProcess(child.hProcess, status);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
  }
  CloseHandle(read_end);
  return out;
}

TEST_F(ResourcesWin32, AProgramFindsItsOwnResources) {
  DWORD status = 99;
  const std::string printed = run_capture(
      "\"" + fixture_.string() + "\" TITLE CMDLINE BOOTFILE EMPTY NOTDATA OTHER", &status);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(printed,
            "TITLE 13 46697874757265205469746c65\n"
            "CMDLINE 13 2d35202d6e30783132202d760a\n"
            "BOOTFILE 7 8000ff010000a5\n"
            "EMPTY absent\n"
            "NOTDATA absent\n"
            "OTHER absent\n");
}

}  // namespace
