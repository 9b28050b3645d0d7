// The logic view's memory: every board wire's changes over the last
// virtual seconds, kept while a page asks for them (and a few wall seconds
// after), so an idle server records nothing. The simulator's thread
// records; the server's threads cut windows out of it, as JSON for the page
// or as a VCD file in the format of --vcd.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vboard/clock_board.h"

namespace gpsclock_sim {

class WireTrace {
 public:
  static constexpr std::size_t kCapacity = std::size_t{1} << 20;  // changes (about 20 s of this board)
  static constexpr std::uint64_t kMaxWindowNs = 1'000'000'000;
  static constexpr std::size_t kMaxEdgesPerWindow = 200'000;

  struct Window {
    std::uint64_t fromNs = 0, toNs = 0;
    std::vector<std::string> names;
    std::vector<bool> initial;                   // each wire's level at fromNs
    std::vector<std::vector<std::uint64_t>> edges;  // each wire's change times, ns
    bool truncated = false;                      // more than kMaxEdgesPerWindow changes
  };

  // Simulator thread.
  void setWires(std::vector<std::string> names);
  // Whether a page asked lately; recording starts with the levels then.
  bool wanted();
  void begin(const std::vector<bool>& levels, vboard::Cycles now);
  void end();
  void record(std::size_t wire, bool level, vboard::Cycles at);
  void setNow(vboard::Cycles now);

  // Server threads. Wire names, or nothing with `error` set for an unknown one.
  std::optional<std::vector<std::size_t>> wireIndices(const std::string& commaList, std::string& error) const;
  const std::vector<std::string>& names() const { return names_; }  // fixed once serving
  // The window [fromNs, toNs] of the chosen wires; nothing (and `error`)
  // when it is not held.
  std::optional<Window> window(std::uint64_t fromNs, std::uint64_t toNs, const std::vector<std::size_t>& wires,
                               std::string& error);
  // The last `spanNs` up to now.
  std::optional<Window> latest(std::uint64_t spanNs, const std::vector<std::size_t>& wires, std::string& error);

 private:
  struct Change {
    vboard::Cycles at;
    std::uint32_t wire;
    bool level;
  };

  std::vector<std::string> names_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point askedAt_{};
  bool recording_ = false;
  std::vector<Change> ring_;
  std::size_t head_ = 0, count_ = 0;  // oldest at head_
  std::vector<bool> baseLevels_;      // levels before the oldest change held
  vboard::Cycles since_ = 0, now_ = 0;
};

// A window as a VCD file laid out as --vcd writes one.
std::string vcdText(const WireTrace::Window& w);

}  // namespace gpsclock_sim
