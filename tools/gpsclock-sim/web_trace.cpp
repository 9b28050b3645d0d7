#include "web_trace.h"

#include <sstream>


namespace gpsclock_sim {

namespace {

// How long a page's last request keeps the recording going.
constexpr std::chrono::seconds kKeepRecording{5};

}  // namespace

void WireTrace::setWires(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_ = std::move(names);
}

bool WireTrace::wanted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::steady_clock::now() - askedAt_ < kKeepRecording;
}

void WireTrace::begin(const std::vector<bool>& levels, vboard::Cycles now) {
  std::lock_guard<std::mutex> lock(mutex_);
  ring_.assign(kCapacity, Change{});
  head_ = count_ = 0;
  baseLevels_ = levels;
  since_ = now_ = now;
  recording_ = true;
}

void WireTrace::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = false;
  ring_.clear();
  ring_.shrink_to_fit();
  count_ = 0;
}

void WireTrace::record(std::size_t wire, bool level, vboard::Cycles at) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!recording_) return;
  if (count_ == kCapacity) {
    // The oldest change falls out; the levels before the next one are its.
    const Change& old = ring_[head_];
    baseLevels_[old.wire] = old.level;
    since_ = old.at;
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
  ring_[(head_ + count_) % kCapacity] = Change{at, static_cast<std::uint32_t>(wire), level};
  ++count_;
}

void WireTrace::setNow(vboard::Cycles now) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ = now;
}

std::optional<std::vector<std::size_t>> WireTrace::wireIndices(const std::string& commaList,
                                                                std::string& error) const {
  std::vector<std::size_t> out;
  std::istringstream in(commaList);
  std::string name;
  while (std::getline(in, name, ',')) {
    std::size_t i = 0;
    while (i < names_.size() && names_[i] != name) ++i;
    if (i == names_.size()) {
      error = "no wire named '" + name.substr(0, 40) + "'";
      return std::nullopt;
    }
    out.push_back(i);
  }
  if (out.empty()) {
    error = "no wires chosen";
    return std::nullopt;
  }
  return out;
}

std::optional<WireTrace::Window> WireTrace::latest(std::uint64_t spanNs, const std::vector<std::size_t>& wires,
                                                   std::string& error) {
  std::uint64_t toNs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    askedAt_ = std::chrono::steady_clock::now();
    toNs = vboard::cyclesToNs(now_);
    if (!recording_) {
      error = "recording starts now; ask again";
      return std::nullopt;
    }
    // A window shorter than the recording so far starts where it starts.
    std::uint64_t sinceNs = vboard::cyclesToNs(since_);
    if (toNs - sinceNs < spanNs) spanNs = toNs - sinceNs;
  }
  return window(toNs - spanNs, toNs, wires, error);
}

std::optional<WireTrace::Window> WireTrace::window(std::uint64_t fromNs, std::uint64_t toNs,
                                                   const std::vector<std::size_t>& wires, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  askedAt_ = std::chrono::steady_clock::now();
  if (toNs < fromNs || toNs - fromNs > kMaxWindowNs) {
    error = "a window runs forward, 1 s at most";
    return std::nullopt;
  }
  if (!recording_ || fromNs < vboard::cyclesToNs(since_) || toNs > vboard::cyclesToNs(now_)) {
    error = "that window is not held (the trace keeps the last seconds while a page watches)";
    return std::nullopt;
  }
  std::vector<bool> levels = baseLevels_;
  Window w;
  w.fromNs = fromNs;
  w.toNs = toNs;
  std::vector<int> slot(names_.size(), -1);
  for (std::size_t k = 0; k < wires.size(); ++k) {
    slot[wires[k]] = static_cast<int>(k);
    w.names.push_back(names_[wires[k]]);
  }
  w.edges.resize(wires.size());
  std::size_t taken = 0;
  std::size_t i = 0;
  for (; i < count_; ++i) {
    const Change& c = ring_[(head_ + i) % kCapacity];
    std::uint64_t ns = vboard::cyclesToNs(c.at);
    if (ns >= fromNs) break;
    levels[c.wire] = c.level;
  }
  for (std::size_t wire : wires) w.initial.push_back(levels[wire]);
  for (; i < count_; ++i) {
    const Change& c = ring_[(head_ + i) % kCapacity];
    std::uint64_t ns = vboard::cyclesToNs(c.at);
    if (ns > toNs) break;
    if (slot[c.wire] < 0) continue;
    if (++taken > kMaxEdgesPerWindow) {
      w.truncated = true;
      break;
    }
    w.edges[static_cast<std::size_t>(slot[c.wire])].push_back(ns);
  }
  return w;
}

std::string vcdText(const WireTrace::Window& w) {
  std::ostringstream out;
  out << vboard::vcdHeader(w.names) << '#' << w.fromNs << '\n';
  for (std::size_t k = 0; k < w.names.size(); ++k) out << (w.initial[k] ? '1' : '0') << vboard::vcdCode(k) << '\n';
  // The wires' changes merged in time order.
  std::vector<std::size_t> next(w.names.size(), 0);
  std::uint64_t lastTime = w.fromNs;
  for (;;) {
    std::size_t best = w.names.size();
    for (std::size_t k = 0; k < w.names.size(); ++k) {
      if (next[k] < w.edges[k].size() && (best == w.names.size() || w.edges[k][next[k]] < w.edges[best][next[best]]))
        best = k;
    }
    if (best == w.names.size()) break;
    std::uint64_t t = w.edges[best][next[best]];
    if (t != lastTime) out << '#' << t << '\n';
    lastTime = t;
    // A wire's level flips at each change it lists.
    bool level = (next[best] % 2 == 0) != w.initial[best];
    out << (level ? '1' : '0') << vboard::vcdCode(best) << '\n';
    ++next[best];
  }
  out << '#' << w.toNs << '\n';
  return out.str();
}

}  // namespace gpsclock_sim
