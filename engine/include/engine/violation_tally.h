// Violations counted in full but stored within a fixed bound, however many
// a run provokes (an image that writes an unmodelled register in a loop
// makes millions): the total, and a count for each kind, for the first
// kMaxKinds kinds seen; later kinds share one count under kOtherKinds.
// Whoever reports keeps the detail of the first few itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace engine {

class ViolationTally {
 public:
  static constexpr std::size_t kMaxKinds = 64;
  static constexpr const char* kOtherKinds = "other kinds";

  // Counts one violation of `kind`; returns how many there were before it.
  std::uint64_t add(const std::string& kind);
  std::uint64_t total() const { return total_; }
  std::uint64_t count(const std::string& kind) const;
  const std::map<std::string, std::uint64_t>& byKind() const { return byKind_; }

 private:
  std::uint64_t total_ = 0;
  std::map<std::string, std::uint64_t> byKind_;
};

}  // namespace engine
