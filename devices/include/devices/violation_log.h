// Protocol violations seen by a device model: wire activity that the real
// chip would not accept or would misread.
//
// Each violation is counted under a short kind ("frame-length", "busy", ...)
// so tests and the runner can tell them apart; the first few are kept with
// their cycle and printed once on stderr, later ones are only counted, all
// within a fixed bound (engine/violation_tally.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/violation_tally.h"

namespace devices {

class ViolationLog {
 public:
  static constexpr std::size_t kKept = 8;

  struct Entry {
    std::string kind;
    std::string detail;
    engine::Cycles at;
  };

  explicit ViolationLog(std::string model) : model_(std::move(model)) {}

  // Records one violation at the board clock's current cycle.
  void report(const std::string& kind, const std::string& detail);
  // The same for an interval of `elapsed` cycles under a data-sheet
  // minimum: "<what> 13.9 ns, the minimum is 50 ns". Out of line and cold,
  // so the edges that break nothing set up no frame for it.
  void reportShort(const char* kind, const char* what, engine::Cycles elapsed, std::uint32_t minimumNs);
  // The least whole cycles of the board clock that last `ns` nanoseconds.
  static constexpr engine::Cycles cyclesAtLeast(std::uint32_t ns) {
    return (static_cast<engine::Cycles>(ns) * engine::kCoreHz + 999'999'999) / 1'000'000'000;
  }

  std::uint64_t count() const { return tally_.total(); }
  std::uint64_t count(const std::string& kind) const { return tally_.count(kind); }
  const std::map<std::string, std::uint64_t>& countsByKind() const { return tally_.byKind(); }
  // The first kKept violations, in order.
  const std::vector<Entry>& kept() const { return kept_; }
  // "model: kind: detail (cycle N)" for each kept entry.
  std::vector<std::string> descriptions() const;
  const std::string& model() const { return model_; }

  // Silences stderr (tests that provoke violations on purpose may use it).
  void setEcho(bool on) { echo_ = on; }

 private:
  std::string describe(const Entry& e) const;

  std::string model_;
  engine::ViolationTally tally_;
  std::vector<Entry> kept_;
  bool echo_ = true;
};

}  // namespace devices
