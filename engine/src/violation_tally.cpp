#include "engine/violation_tally.h"

namespace engine {

std::uint64_t ViolationTally::add(const std::string& kind) {
  auto it = byKind_.find(kind);
  if (it == byKind_.end()) {
    // One place is left for the kinds beyond the bound.
    const bool room = byKind_.size() + 1 < kMaxKinds || (byKind_.size() + 1 == kMaxKinds && byKind_.count(kOtherKinds));
    it = byKind_.emplace(room ? kind : std::string(kOtherKinds), 0).first;
  }
  ++it->second;
  return total_++;
}

std::uint64_t ViolationTally::count(const std::string& kind) const {
  auto it = byKind_.find(kind);
  return it == byKind_.end() ? 0 : it->second;
}

}  // namespace engine
