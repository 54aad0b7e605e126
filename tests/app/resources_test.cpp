#include "app/resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_fixture.h"

namespace {

using namespace app_fixture;

std::string as_text(const LoadedBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data), b.size);
}

// A small ELF file with the sections we need, written field by field so that tests can
// damage any of them. Layout: header, section name table, section contents, headers.
struct ElfSection {
  std::string name;
  uint32_t type;  // 1 PROGBITS, 8 NOBITS
  Bytes contents;
};

struct ElfImage {
  Bytes bytes;
  size_t shoff = 0;  // offset of the section header table
  size_t shentsize = 0;
  size_t header_size = 0;
};

class Emitter {
 public:
  Emitter(Bytes& out, bool big) : out_(out), big_(big) {}
  void put(size_t at, uint64_t value, unsigned width) {
    if (out_.size() < at + width) out_.resize(at + width);
    for (unsigned i = 0; i < width; ++i) {
      const unsigned shift = big_ ? 8 * (width - 1 - i) : 8 * i;
      out_[at + i] = static_cast<uint8_t>(value >> shift);
    }
  }

 private:
  Bytes& out_;
  bool big_;
};

ElfImage make_elf(bool is64, bool big, const std::vector<ElfSection>& sections) {
  ElfImage img;
  Bytes& b = img.bytes;
  Emitter e(b, big);
  img.header_size = is64 ? 64 : 52;
  img.shentsize = is64 ? 64 : 40;
  b.assign(img.header_size, 0);
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F';
  b[4] = is64 ? 2 : 1;
  b[5] = big ? 2 : 1;
  b[6] = 1;
  // Section 0 is the null section, the last one the name table.
  std::vector<ElfSection> all = {{"", 0, {}}};
  all.insert(all.end(), sections.begin(), sections.end());
  all.push_back({".shstrtab", 3, {}});
  Bytes names(1, 0);
  std::vector<size_t> name_at;
  for (const auto& s : all) {
    name_at.push_back(s.name.empty() ? 0 : names.size());
    if (!s.name.empty())
      names.insert(names.end(), s.name.begin(), s.name.end()), names.push_back(0);
  }
  all.back().contents = names;
  std::vector<size_t> data_at;
  for (const auto& s : all) {
    data_at.push_back(b.size());
    if (s.type != 8) b.insert(b.end(), s.contents.begin(), s.contents.end());
  }
  img.shoff = b.size();
  for (size_t i = 0; i < all.size(); ++i) {
    const size_t h = img.shoff + i * img.shentsize;
    b.resize(h + img.shentsize, 0);
    if (i == 0) continue;
    e.put(h + 0, name_at[i], 4);
    e.put(h + 4, all[i].type, 4);
    e.put(h + (is64 ? 0x18 : 0x10), data_at[i], is64 ? 8 : 4);
    e.put(h + (is64 ? 0x20 : 0x14), all[i].contents.size(), is64 ? 8 : 4);
  }
  e.put(is64 ? 0x28 : 0x20, img.shoff, is64 ? 8 : 4);
  e.put(is64 ? 0x3A : 0x2E, img.shentsize, 2);
  e.put(is64 ? 0x3C : 0x30, all.size(), 2);
  e.put(is64 ? 0x3E : 0x32, all.size() - 1, 2);
  return img;
}

const std::vector<ElfSection> SAMPLE_SECTIONS = {
    {"TITLE", 1, text_bytes("Sample Title")},
    {"CMDLINE", 1, {}},                  // present but empty
    {"BOOTFILE", 8, Bytes(64, 0)},       // no bytes in the file
    {"TITLEX", 1, text_bytes("wrong")},  // a longer name with TITLE as prefix
};

class ResourcesTest : public ::testing::Test {
 protected:
  void TearDown() override { resources_set_exe_path(nullptr); }

  bool load_from(const fs::path& file, const char* name, LoadedBuffer* out) {
    exe_ = file.string();
    resources_set_exe_path(exe_.c_str());
    return builtin_load(name, out);
  }

  TempDir dir_;
  std::string exe_;
};

// The class and byte order of the running executable: the only kind of file the tool reads.
constexpr bool NATIVE_64 = sizeof(void*) == 8;
constexpr bool NATIVE_BIG = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

TEST_F(ResourcesTest, FindsNamedSectionsInANativeElfFile) {
  const fs::path file = dir_ / "sample.elf";
  write_bytes(file, make_elf(NATIVE_64, NATIVE_BIG, SAMPLE_SECTIONS).bytes);
  Owned out;
  ASSERT_TRUE(load_from(file, "TITLE", &out));
  EXPECT_EQ(as_text(out), "Sample Title");
  Owned none;
  EXPECT_FALSE(load_from(file, "CMDLINE", &none)) << "empty section";
  EXPECT_FALSE(load_from(file, "BOOTFILE", &none)) << "section without file bytes";
  EXPECT_FALSE(load_from(file, "TITL", &none)) << "prefix of a name";
  EXPECT_FALSE(load_from(file, "OTHER", &none));
  EXPECT_EQ(none.data, nullptr);
}

// A well-formed file of another class or byte order is not ours: nothing is read from it.
TEST_F(ResourcesTest, ForeignElfFilesAreRefused) {
  for (bool is64 : {false, true}) {
    for (bool big : {false, true}) {
      if (is64 == NATIVE_64 && big == NATIVE_BIG) continue;
      SCOPED_TRACE(std::string(is64 ? "ELF64" : "ELF32") + (big ? " big" : " little"));
      const fs::path file = dir_ / "foreign.elf";
      write_bytes(file, make_elf(is64, big, SAMPLE_SECTIONS).bytes);
      Owned out;
      EXPECT_FALSE(load_from(file, "TITLE", &out));
      EXPECT_EQ(out.data, nullptr);
    }
  }
  // A native file that only says it is of another kind (or version) is refused all the same:
  // its headers would read fine, so only the identification stops it.
  const Bytes native = make_elf(NATIVE_64, NATIVE_BIG, SAMPLE_SECTIONS).bytes;
  struct Claim {
    const char* what;
    size_t at;
    uint8_t value;
  } claims[] = {{"other class", 4, NATIVE_64 ? 1 : 2},
                {"other byte order", 5, NATIVE_BIG ? 1 : 2},
                {"other version", 6, 2}};
  for (const Claim& c : claims) {
    Bytes bytes = native;
    bytes[c.at] = c.value;
    write_bytes(dir_ / "claims.elf", bytes);
    Owned out;
    EXPECT_FALSE(load_from(dir_ / "claims.elf", "TITLE", &out)) << c.what;
  }
}

// Past 0xFF00 sections the header's count is 0 and its name table index SHN_XINDEX; the
// real ones are section 0's size and link.
TEST_F(ResourcesTest, ExtendedCountAndNameIndexComeFromSectionZero) {
  if (!NATIVE_64 || NATIVE_BIG) GTEST_SKIP() << "the offsets below are ELF64 little-endian";
  const ElfImage good = make_elf(true, false, SAMPLE_SECTIONS);
  struct Case {
    const char* what;
    bool count_in_zero, index_in_zero;
  } cases[] = {{"count", true, false}, {"name index", false, true}, {"both", true, true}};
  for (const Case& c : cases) {
    Bytes bytes = good.bytes;
    Emitter e(bytes, false);
    const uint64_t count = SAMPLE_SECTIONS.size() + 2;
    if (c.count_in_zero) {
      e.put(0x3C, 0, 2);                   // e_shnum
      e.put(good.shoff + 0x20, count, 8);  // section 0 sh_size
    }
    if (c.index_in_zero) {
      e.put(0x3E, 0xFFFF, 2);                  // e_shstrndx = SHN_XINDEX
      e.put(good.shoff + 0x28, count - 1, 4);  // section 0 sh_link
    }
    const fs::path file = dir_ / "extended.elf";
    write_bytes(file, bytes);
    Owned out;
    ASSERT_TRUE(load_from(file, "TITLE", &out)) << c.what;
    EXPECT_EQ(as_text(out), "Sample Title") << c.what;
  }
}

// Damage in any header field must make a resource absent or still be read within the
// file; it must never read outside the file or crash (run under the sanitizers too).
TEST_F(ResourcesTest, DamagedFilesNeverCrash) {
  const ElfImage good = make_elf(true, false, SAMPLE_SECTIONS);
  const fs::path file = dir_ / "damaged.elf";
  struct Damage {
    const char* what;
    size_t at;
    Bytes value;
  };
  const size_t sh1 = good.shoff + good.shentsize;  // TITLE's header
  const size_t strtab = good.shoff + 5 * good.shentsize;
  const std::vector<Damage> damages = {
      {"magic", 1, {'X'}},
      {"class", 4, {9}},
      {"byte order", 5, {0}},
      {"shoff past the end", 0x28, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"shoff in the middle", 0x28, {0x10, 0, 0, 0, 0, 0, 0, 0}},
      {"shentsize too small", 0x3A, {8, 0}},
      {"shnum huge", 0x3C, {0xFE, 0xFF}},
      {"shnum zero, section 0 gives a huge count", 0x3C, {0, 0}},
      {"shstrndx out of range", 0x3E, {0x40, 0}},
      {"shstrndx extended, section 0 link huge", 0x3E, {0xFF, 0xFF}},
      {"name offset past the table", sh1, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"section offset past the end", sh1 + 0x18, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"section size past the end", sh1 + 0x20, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
      {"section size wraps", sh1 + 0x20, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"name table offset huge", strtab + 0x18, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"name table size huge", strtab + 0x20, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
  for (const auto& d : damages) {
    Bytes bad = good.bytes;
    std::copy(d.value.begin(), d.value.end(), bad.begin() + static_cast<long>(d.at));
    if (std::string(d.what).find("section 0") != std::string::npos) {
      // Section 0 carries the extended count (size) and name table index (link).
      std::fill_n(bad.begin() + static_cast<long>(good.shoff + 0x20), 8, 0xFF);
      std::fill_n(bad.begin() + static_cast<long>(good.shoff + 0x28), 4, 0xFF);
    }
    write_bytes(file, bad);
    Owned out;
    EXPECT_FALSE(load_from(file, "TITLE", &out)) << d.what;
  }
  // Every truncation of the file.
  for (size_t length = 0; length < good.bytes.size(); ++length) {
    write_bytes(file, Bytes(good.bytes.begin(), good.bytes.begin() + static_cast<long>(length)));
    Owned out;
    EXPECT_FALSE(load_from(file, "TITLE", &out)) << "truncated to " << length;
  }
  // Every single byte of the headers set to all ones: whatever is found lies in the file.
  for (size_t at = 0; at < good.bytes.size(); ++at) {
    if (at >= good.header_size && at < good.shoff) continue;  // contents, not headers
    Bytes bad = good.bytes;
    bad[at] = 0xFF;
    write_bytes(file, bad);
    Owned out;
    if (load_from(file, "TITLE", &out)) {
      EXPECT_LE(out.size, bad.size()) << "byte " << at;
    }
  }
}

TEST_F(ResourcesTest, AbsentFileOrNoElfIsAbsent) {
  Owned out;
  EXPECT_FALSE(load_from(dir_ / "missing", "TITLE", &out));
  write_bytes(dir_ / "text", text_bytes("TITLE is not here"));
  EXPECT_FALSE(load_from(dir_ / "text", "TITLE", &out));
  EXPECT_FALSE(load_from(dir_ / "", "TITLE", &out)) << "a directory";
}

// Our own executable (the test binary) carries none of the resources.
TEST_F(ResourcesTest, OwnExecutableWithoutSectionsHasNone) {
  resources_set_exe_path(nullptr);
  Owned out;
  EXPECT_FALSE(builtin_load("TITLE", &out));
  EXPECT_FALSE(builtin_load("CMDLINE", &out));
  EXPECT_FALSE(builtin_load("BOOTFILE", &out));
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A path as one word of a shell command.
std::string shell_quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// The way a built binary is tailored: objcopy adds, replaces and removes sections.
TEST_F(ResourcesTest, ReadsSectionsThatObjcopyTailoredIntoAnExecutable) {
  if (run("objcopy --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "objcopy not found";
  const fs::path exe = dir_ / "tailored";
  fs::copy_file("/proc/self/exe", exe);
  const Bytes image = {0xA0, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x00, 0xFF};  // zeros kept
  write_bytes(dir_ / "title", text_bytes("Node 7 Loader"));
  write_bytes(dir_ / "cmdline", text_bytes("-3 -v\n"));
  write_bytes(dir_ / "image", image);
  write_bytes(dir_ / "empty", {});
  ASSERT_EQ(
      run("objcopy --add-section TITLE=" + shell_quoted(dir_ / "title") +
          " --add-section CMDLINE=" + shell_quoted(dir_ / "cmdline") +
          " --add-section BOOTFILE=" + shell_quoted(dir_ / "image") + " " + shell_quoted(exe)),
      0);
  Owned title, cmdline, bootfile;
  ASSERT_TRUE(load_from(exe, "TITLE", &title));
  EXPECT_EQ(as_text(title), "Node 7 Loader");
  ASSERT_TRUE(load_from(exe, "CMDLINE", &cmdline));
  EXPECT_EQ(as_text(cmdline), "-3 -v\n");
  ASSERT_TRUE(load_from(exe, "BOOTFILE", &bootfile));
  EXPECT_EQ(Bytes(bootfile.data, bootfile.data + bootfile.size), image);

  ASSERT_EQ(run("objcopy --update-section TITLE=" + shell_quoted(dir_ / "cmdline") +
                " --update-section BOOTFILE=" + shell_quoted(dir_ / "empty") +
                " --remove-section CMDLINE " + shell_quoted(exe)),
            0);
  Owned updated, out;
  ASSERT_TRUE(load_from(exe, "TITLE", &updated));
  EXPECT_EQ(as_text(updated), "-3 -v\n");
  EXPECT_FALSE(load_from(exe, "BOOTFILE", &out)) << "emptied section";
  EXPECT_FALSE(load_from(exe, "CMDLINE", &out)) << "removed section";
}

}  // namespace
