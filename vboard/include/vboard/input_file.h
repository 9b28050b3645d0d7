// What every input file of a run must be before it is read: a file (not a
// folder, a device such as /dev/zero or a pipe without end) of at most the
// size its kind can sensibly have.
#pragma once

#include <cstdint>
#include <string>

namespace vboard {

// The bounds of the inputs: an image with its debug sections (its loadable
// segments must also fit the chip, which the image reader checks). An NMEA
// log is streamed, of any size (its first RMC must come early).
inline constexpr std::uint64_t kMaxImageFileBytes = 64ull << 20;
inline constexpr std::uint64_t kAnySize = ~std::uint64_t{0};

// Why `path` cannot be read as an input of at most `maxBytes`, or empty.
std::string inputFileProblem(const std::string& path, std::uint64_t maxBytes);

}  // namespace vboard
