// Built-in resources are named sections of our own ELF file. They are not loaded into
// memory, so that a built binary can be tailored with objcopy (--add-section,
// --update-section, --remove-section) without recompiling; we read them from the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "app/resources.h"

namespace {

const char* exe_path_override = nullptr;

constexpr uint32_t SHT_NOBITS_TYPE = 8;
constexpr uint16_t SHN_XINDEX_VALUE = 0xFFFF;

class ElfFile {
 public:
  explicit ElfFile(const char* path) {
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = st.st_size;
  }
  ~ElfFile() {
    if (fd_ >= 0) close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // Reads `count` bytes at `offset`, all of them inside the file, or fails.
  bool read_at(uint64_t offset, void* dst, uint64_t count) const {
    if (offset > size_ || count > size_ - offset) return false;
    auto* out = static_cast<uint8_t*>(dst);
    while (count > 0) {
      const ssize_t got = pread(fd_, out, count, static_cast<off_t>(offset));
      if (got <= 0) return false;
      out += got;
      offset += static_cast<uint64_t>(got);
      count -= static_cast<uint64_t>(got);
    }
    return true;
  }

  uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Field access that honours the file's byte order.
struct Reader {
  bool big_endian;
  uint64_t get(const uint8_t* p, unsigned width) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
      const unsigned shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
      v |= static_cast<uint64_t>(p[i]) << shift;
    }
    return v;
  }
};

struct SectionHeader {
  uint32_t name;
  uint32_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
};

// Layout of the fields we use, for ELFCLASS32 and ELFCLASS64.
struct Layout {
  unsigned shoff_at, shoff_width, shentsize_at, shnum_at, shstrndx_at;
  unsigned sh_min_size, sh_offset_at, sh_size_at, sh_addr_width, sh_link_at;
};
constexpr Layout LAYOUT_32 = {0x20, 4, 0x2E, 0x30, 0x32, 40, 0x10, 0x14, 4, 0x18};
constexpr Layout LAYOUT_64 = {0x28, 8, 0x3A, 0x3C, 0x3E, 64, 0x18, 0x20, 8, 0x28};

class SectionTable {
 public:
  explicit SectionTable(const ElfFile& file) : file_(file) {}

  bool init() {
    uint8_t ident[64] = {};
    if (!file_.read_at(0, ident, 16)) return false;
    if (std::memcmp(ident,
                    "\x7f"
                    "ELF",
                    4) != 0)
      return false;
    if (ident[4] == 1) {
      layout_ = &LAYOUT_32;
    } else if (ident[4] == 2) {
      layout_ = &LAYOUT_64;
    } else {
      return false;
    }
    if (ident[5] != 1 && ident[5] != 2) return false;
    reader_.big_endian = ident[5] == 2;
    const unsigned header_size = layout_ == &LAYOUT_32 ? 52 : 64;
    if (!file_.read_at(0, ident, header_size)) return false;

    shoff_ = reader_.get(ident + layout_->shoff_at, layout_->shoff_width);
    entsize_ = reader_.get(ident + layout_->shentsize_at, 2);
    count_ = reader_.get(ident + layout_->shnum_at, 2);
    uint64_t strndx = reader_.get(ident + layout_->shstrndx_at, 2);
    if (shoff_ == 0 || entsize_ < layout_->sh_min_size) return false;
    // Many sections: the real count and string table index live in section 0.
    if (count_ == 0 || strndx == SHN_XINDEX_VALUE) {
      const uint64_t stated = count_;
      SectionHeader first;
      count_ = 1;
      if (!header(0, &first)) return false;
      count_ = stated != 0 ? stated : first.size;
      if (strndx == SHN_XINDEX_VALUE) strndx = first.link;
    }
    if (count_ == 0 || shoff_ > file_.size() || count_ > (file_.size() - shoff_) / entsize_)
      return false;
    if (strndx >= count_ || !header(strndx, &strings_) || strings_.type == SHT_NOBITS_TYPE)
      return false;
    return strings_.offset <= file_.size() && strings_.size <= file_.size() - strings_.offset;
  }

  uint64_t count() const { return count_; }

  bool header(uint64_t index, SectionHeader* out) const {
    if (index >= count_) return false;
    uint8_t raw[64];
    if (!file_.read_at(shoff_ + index * entsize_, raw, layout_->sh_min_size)) return false;
    out->name = static_cast<uint32_t>(reader_.get(raw, 4));
    out->type = static_cast<uint32_t>(reader_.get(raw + 4, 4));
    out->offset = reader_.get(raw + layout_->sh_offset_at, layout_->sh_addr_width);
    out->size = reader_.get(raw + layout_->sh_size_at, layout_->sh_addr_width);
    out->link = static_cast<uint32_t>(reader_.get(raw + layout_->sh_link_at, 4));
    return true;
  }

  // True when the section's name, read from the section name table, is exactly `name`.
  bool has_name(const SectionHeader& section, const char* name) const {
    const uint64_t wanted = std::strlen(name) + 1;  // with its terminating zero
    if (section.name > strings_.size || wanted > strings_.size - section.name) return false;
    std::string found(wanted, '\0');
    if (!file_.read_at(strings_.offset + section.name, found.data(), wanted)) return false;
    return std::memcmp(found.data(), name, wanted) == 0;
  }

 private:
  const ElfFile& file_;
  const Layout* layout_ = nullptr;
  Reader reader_{false};
  uint64_t shoff_ = 0, entsize_ = 0, count_ = 0;
  SectionHeader strings_{};
};

}  // namespace

void resources_set_exe_path(const char* path) {
  exe_path_override = path;
}

bool builtin_load(const char* name, LoadedBuffer* out) {
  if (name == nullptr || out == nullptr) return false;
  const ElfFile file(exe_path_override != nullptr ? exe_path_override : "/proc/self/exe");
  SectionTable table(file);
  if (!table.init()) return false;
  for (uint64_t i = 1; i < table.count(); ++i) {
    SectionHeader section;
    if (!table.header(i, &section) || !table.has_name(section, name)) continue;
    // The first section of that name decides; one without bytes in the file is absent.
    if (section.type == SHT_NOBITS_TYPE || section.size == 0 || section.size > UINT32_MAX)
      return false;
    if (section.offset > file.size() || section.size > file.size() - section.offset) return false;
    auto* data = new (std::nothrow) uint8_t[section.size];
    if (data == nullptr) return false;
    if (!file.read_at(section.offset, data, section.size)) {
      delete[] data;
      return false;
    }
    out->data = data;
    out->size = static_cast<uint32_t>(section.size);
    return true;
  }
  return false;
}
