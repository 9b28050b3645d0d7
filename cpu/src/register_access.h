// Helpers for register accesses: how addresses appear in reports, and the
// byte lanes of an access narrower than a word.
#pragma once

#include <cstdint>
#include <string>

namespace cpu {

// "0x4001080c": how addresses and words appear in reports.
std::string hex(std::uint32_t v);

// `offset` within the block, `size` 1, 2 or 4.
inline std::uint32_t laneShift(std::uint32_t offset) { return (offset & 3u) * 8u; }
inline std::uint32_t laneMask(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1u; }
// A sub-word write merged into a register that holds plain data.
inline std::uint32_t merged(std::uint32_t old, std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t shift = laneShift(offset), mask = laneMask(size) << shift;
  return (old & ~mask) | ((value << shift) & mask);
}
// A sub-word write to a register whose bits act on a written 1: the other
// lanes write 0.
inline std::uint32_t placed(std::uint32_t offset, unsigned size, std::uint32_t value) {
  return (value & laneMask(size)) << laneShift(offset);
}
// What an APB bridge makes of a write narrower than a word (RM0008 section
// 3.1): the data repeated over the whole word.
inline std::uint32_t duplicated(unsigned size, std::uint32_t value) {
  return size == 1 ? (value & 0xFFu) * 0x01010101u : size == 2 ? (value & 0xFFFFu) * 0x00010001u : value;
}

}  // namespace cpu
