// Built-in resources are named sections of our own ELF file. They are not loaded into
// memory, so that a built binary can be tailored with objcopy (--add-section,
// --update-section, --remove-section) without recompiling; we read them from the file.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "app/resources.h"

namespace {

using Ehdr = ElfW(Ehdr);
using Shdr = ElfW(Shdr);

// The class and byte order of the executable this code runs in; a file of another kind is
// not ours, and its headers would not read as these types.
constexpr unsigned char NATIVE_CLASS = sizeof(ElfW(Addr)) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char NATIVE_DATA =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

const char* exe_path_override = nullptr;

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

  // One header as it lies at `offset`.
  template <typename T>
  bool read_header(uint64_t offset, T* out) const {
    return read_at(offset, out, sizeof *out);
  }

  uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

class SectionTable {
 public:
  explicit SectionTable(const ElfFile& file) : file_(file) {}

  bool init() {
    Ehdr elf;
    if (!file_.read_header(0, &elf)) return false;
    if (std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != NATIVE_CLASS ||
        elf.e_ident[EI_DATA] != NATIVE_DATA || elf.e_ident[EI_VERSION] != EV_CURRENT)
      return false;
    shoff_ = elf.e_shoff;
    entsize_ = elf.e_shentsize;
    count_ = elf.e_shnum;
    uint64_t strndx = elf.e_shstrndx;
    if (shoff_ == 0 || entsize_ < sizeof(Shdr)) return false;
    // Many sections: the real count and string table index live in section 0.
    if (count_ == 0 || strndx == SHN_XINDEX) {
      const uint64_t stated = count_;
      Shdr first;
      count_ = 1;
      if (!header(0, &first)) return false;
      count_ = stated != 0 ? stated : first.sh_size;
      if (strndx == SHN_XINDEX) strndx = first.sh_link;
    }
    if (count_ == 0 || shoff_ > file_.size() || count_ > (file_.size() - shoff_) / entsize_)
      return false;
    if (strndx >= count_ || !header(strndx, &strings_) || strings_.sh_type == SHT_NOBITS)
      return false;
    return strings_.sh_offset <= file_.size() &&
           strings_.sh_size <= file_.size() - strings_.sh_offset;
  }

  uint64_t count() const { return count_; }

  // Section `index`'s header; the table may space its entries wider than Shdr.
  bool header(uint64_t index, Shdr* out) const {
    return index < count_ && file_.read_header(shoff_ + index * entsize_, out);
  }

  // True when the section's name, read from the section name table, is exactly `name`.
  bool has_name(const Shdr& section, const char* name) const {
    const uint64_t wanted = std::strlen(name) + 1;  // with its terminating zero
    if (section.sh_name > strings_.sh_size || wanted > strings_.sh_size - section.sh_name)
      return false;
    std::string found(wanted, '\0');
    if (!file_.read_at(strings_.sh_offset + section.sh_name, found.data(), wanted)) return false;
    return std::memcmp(found.data(), name, wanted) == 0;
  }

 private:
  const ElfFile& file_;
  uint64_t shoff_ = 0, entsize_ = 0, count_ = 0;
  Shdr strings_{};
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
    Shdr section;
    if (!table.header(i, &section) || !table.has_name(section, name)) continue;
    // The first section of that name decides; one without bytes in the file is absent.
    const uint64_t offset = section.sh_offset, size = section.sh_size;
    if (section.sh_type == SHT_NOBITS || size == 0 || size > UINT32_MAX) return false;
    if (offset > file.size() || size > file.size() - offset) return false;
    auto* data = new (std::nothrow) uint8_t[size];
    if (data == nullptr) return false;
    if (!file.read_at(offset, data, size)) {
      delete[] data;
      return false;
    }
    out->data = data;
    out->size = static_cast<uint32_t>(size);
    return true;
  }
  return false;
}
