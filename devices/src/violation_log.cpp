#include "devices/violation_log.h"

#include <cstdio>

namespace devices {

// Written in the engine's terms (cycles, nets), as when nested in it.
using namespace engine;

void ViolationLog::report(const std::string& kind, const std::string& detail) {
  if (tally_.add(kind) >= kKept) return;
  kept_.push_back(Entry{kind, detail, boardClock().now()});
  if (!echo_) return;
  std::fprintf(stderr, "%s\n", describe(kept_.back()).c_str());
  if (kept_.size() == kKept) std::fprintf(stderr, "%s: further violations are only counted\n", model_.c_str());
}

[[gnu::cold, gnu::noinline]] void ViolationLog::reportShort(const char* kind, const char* what, Cycles elapsed,
                                                            std::uint32_t minimumNs) {
  char detail[160];
  std::snprintf(detail, sizeof detail, "%s %.1f ns, the minimum is %u ns", what,
                static_cast<double>(elapsed) * 1e9 / static_cast<double>(kCoreHz), static_cast<unsigned>(minimumNs));
  report(kind, detail);
}

std::vector<std::string> ViolationLog::descriptions() const {
  std::vector<std::string> out;
  out.reserve(kept_.size());
  for (const Entry& e : kept_) out.push_back(describe(e));
  return out;
}

std::string ViolationLog::describe(const Entry& e) const {
  return model_ + ": " + e.kind + ": " + e.detail + " (cycle " + std::to_string(e.at) + ")";
}

}  // namespace devices
