// A 32-bit little-endian ARM ELF executable as the chip's flash loader sees
// it: the loadable segments at their load addresses, and the symbol table
// for whoever needs an address by name (the idle hint, tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cpu {

struct Segment {
  std::uint32_t address;  // load (physical) address: where the bytes sit in flash or RAM
  std::vector<std::uint8_t> bytes;
};

struct Symbol {
  std::uint32_t address;  // without the Thumb bit
  std::uint32_t size;
};

class ElfImage {
 public:
  // Reads and checks the file; throws std::runtime_error naming the file
  // and what is wrong with it.
  static ElfImage fromFile(const std::string& path);
  static ElfImage fromBytes(const std::vector<std::uint8_t>& bytes, const std::string& name = "image");

  const std::vector<Segment>& segments() const { return segments_; }
  std::uint32_t entry() const { return entry_; }
  // By the symbol's (mangled) name; functions and objects.
  std::optional<Symbol> symbol(const std::string& name) const;

 private:
  std::vector<Segment> segments_;
  std::vector<std::pair<std::string, Symbol>> symbols_;
  std::uint32_t entry_ = 0;
};

}  // namespace cpu
