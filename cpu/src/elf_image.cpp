#include "cpu/elf_image.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace cpu {
namespace {

struct Reader {
  const std::vector<std::uint8_t>& b;
  const std::string& name;
  [[noreturn]] void fail(const std::string& what) const { throw std::runtime_error(name + ": " + what); }
  std::uint32_t u32(std::size_t at) const {
    if (at + 4 > b.size()) fail("truncated ELF file");
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
  }
  std::uint16_t u16(std::size_t at) const {
    if (at + 2 > b.size()) fail("truncated ELF file");
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
  }
  void range(std::size_t at, std::size_t size) const {
    if (at > b.size() || size > b.size() - at) fail("a section or segment lies outside the file");
  }
};

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint16_t kEmArm = 40;

}  // namespace

ElfImage ElfImage::fromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open (" + std::strerror(errno) + ")");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return fromBytes(bytes, path);
}

ElfImage ElfImage::fromBytes(const std::vector<std::uint8_t>& b, const std::string& name) {
  Reader r{b, name};
  if (b.size() < 52 || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0) r.fail("not an ELF file");
  if (b[4] != 1 || b[5] != 1) r.fail("not a 32-bit little-endian ELF file");
  if (r.u16(18) != kEmArm) r.fail("not an ARM executable");
  ElfImage image;
  image.entry_ = r.u32(24);
  const std::uint32_t phoff = r.u32(28), shoff = r.u32(32);
  const std::uint16_t phentsize = r.u16(42), phnum = r.u16(44), shentsize = r.u16(46), shnum = r.u16(48);
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::size_t ph = phoff + std::size_t{i} * phentsize;
    if (r.u32(ph) != kPtLoad) continue;
    const std::uint32_t offset = r.u32(ph + 4), paddr = r.u32(ph + 12), filesz = r.u32(ph + 16);
    if (filesz == 0) continue;  // .bss: the start-up code clears it
    r.range(offset, filesz);
    image.segments_.push_back({paddr, std::vector<std::uint8_t>(b.begin() + offset, b.begin() + offset + filesz)});
  }
  if (image.segments_.empty()) r.fail("no loadable segment");
  for (std::uint16_t i = 0; i < shnum; ++i) {
    const std::size_t sh = shoff + std::size_t{i} * shentsize;
    if (r.u32(sh + 4) != kShtSymtab) continue;
    const std::uint32_t symOff = r.u32(sh + 16), symSize = r.u32(sh + 20), link = r.u32(sh + 24);
    const std::size_t strSh = shoff + std::size_t{link} * shentsize;
    const std::uint32_t strOff = r.u32(strSh + 16), strSize = r.u32(strSh + 20);
    r.range(symOff, symSize);
    r.range(strOff, strSize);
    for (std::uint32_t s = 0; s + 16 <= symSize; s += 16) {
      const std::uint32_t nameAt = r.u32(symOff + s);
      if (nameAt == 0 || nameAt >= strSize) continue;
      const char* text = reinterpret_cast<const char*>(b.data() + strOff + nameAt);
      const std::string symName(text, strnlen(text, strSize - nameAt));
      const std::uint32_t value = r.u32(symOff + s + 4), size = r.u32(symOff + s + 8);
      const std::uint8_t type = b[symOff + s + 12] & 0xF;
      const std::uint32_t address = type == 2 ? value & ~1u : value;  // STT_FUNC: drop the Thumb bit
      image.symbols_.push_back({symName, Symbol{address, size}});
    }
  }
  return image;
}

std::optional<Symbol> ElfImage::symbol(const std::string& name) const {
  for (const auto& [n, s] : symbols_)
    if (n == name) return s;
  return std::nullopt;
}

}  // namespace cpu
