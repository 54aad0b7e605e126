// boot.exe carries a version resource with the project's version, as Windows tools read it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "app/version.h"

namespace {

TEST(VersionWin32, BootExeCarriesTheProjectVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(BOOT_EXE, &ignored);
  ASSERT_NE(size, 0u) << BOOT_EXE;
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(BOOT_EXE, 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof *fixed);
  // Only three parts are compared: dwFileVersionMS 0x00010002 and dwFileVersionLS 0x00030000 give
  // "1.2.3". The fourth part, the LOWORD of dwFileVersionLS, is never checked against
  // BOOT_VERSION.
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, BOOT_VERSION);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

  for (const char* name : {"FileVersion", "ProductVersion"}) {
    char* text = nullptr;
    // Both strings are looked up under this one string table key, so a resource whose table has
    // another key fails the query for each name.
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    ASSERT_TRUE(VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&text), &length))
        << name;
    EXPECT_EQ(std::string(text), BOOT_VERSION) << name;
  }
}

}  // namespace
