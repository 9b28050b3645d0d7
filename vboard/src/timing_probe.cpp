#include "timing_probe.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace vboard {
namespace {

// A whole LED update: one frame for each of the eight digits.
constexpr int kFramesPerUpdate = 8;
constexpr const char* kClockTask = "clockTask";

double us(engine::Cycles c) { return static_cast<double>(c) / static_cast<double>(engine::kCyclesPerUs); }

double medianUs(std::vector<engine::Cycles> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return us(v[v.size() / 2]);
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// A figure measured from `samples` samples, for people or as JSON.
std::string shown(double v, std::uint64_t samples, const char* unit) {
  return samples ? number(v) + " " + unit : std::string("not measured");
}
std::string jsonFigure(double v, std::uint64_t samples) { return samples ? number(v) : std::string("null"); }

}  // namespace

TimingProbe::TimingProbe(engine::Cycles from, const std::vector<I2cWires>& buses, engine::Net& ledLoad,
                         engine::Net& pps)
    : from_(from) {
  for (const I2cWires& w : buses) {
    buses_.push_back(std::make_unique<I2c>());
    I2c* b = buses_.back().get();
    b->bus = w.bus;
    b->scl = w.scl->level();
    b->sda = w.sda->level();
    listen(*w.scl, [this, b](bool level, engine::Cycles at) { onScl(*b, level, at); });
    listen(*w.sda, [this, b](bool level, engine::Cycles) { onSda(*b, level); });
  }
  listen(ledLoad, [this](bool level, engine::Cycles at) { onLoad(level, at); });
  listen(pps, [this](bool level, engine::Cycles at) { onPps(level, at); });
}

void TimingProbe::onScl(I2c& b, bool level, engine::Cycles at) {
  if (level == b.scl) return;
  // A phase counts when the whole of it lies inside a transfer.
  if (b.inTransfer && !b.skipPhase && b.sclSince >= from_) (b.scl ? b.highs : b.lows).push_back(at - b.sclSince);
  b.skipPhase = false;
  b.scl = level;
  b.sclSince = at;
}

void TimingProbe::onSda(I2c& b, bool level) {
  if (level == b.sda) return;
  b.sda = level;
  if (!b.scl) return;
  // SDA falling while SCL is high: START; rising: STOP.
  b.inTransfer = !level;
  // The high phase around a START or STOP is set-up and hold, not a bit.
  b.skipPhase = true;
}

void TimingProbe::onLoad(bool level, engine::Cycles at) {
  if (!level) {
    loadFellAt_ = at;
    if (framesSincePps_ < 0 && waitingLatch_) framesSincePps_ = 0;
    return;
  }
  if (loadFellAt_ >= from_) frames_.push_back(at - loadFellAt_);
  if (framesSincePps_ >= 0 && ++framesSincePps_ == kFramesPerUpdate) {
    latches_.push_back(at - ppsAt_);
    framesSincePps_ = -1;
    waitingLatch_ = false;
  }
}

void TimingProbe::onPps(bool level, engine::Cycles at) {
  if (!level || at < from_) return;
  ++ppsEdges_;
  ppsAt_ = at;
  waitingLatch_ = true;
  framesSincePps_ = -1;
}

void TimingProbe::switchedTo(engine::Cycles at, const std::string& name) {
  if (!task_.empty() && at > from_) {
    const engine::Cycles ran = at - std::max(taskSince_, from_);
    taskCycles_[task_] += ran;
    if (task_ == kClockTask) heaviestClockPass_ = std::max(heaviestClockPass_, ran);
  }
  task_ = name;
  taskSince_ = at;
}

TimingReport TimingProbe::report(engine::Cycles now) const {
  TimingReport r;
  r.fromS = static_cast<double>(from_) / static_cast<double>(engine::kCoreHz);
  r.toS = static_cast<double>(now) / static_cast<double>(engine::kCoreHz);
  for (const auto& b : buses_) {
    BusTiming t;
    t.bus = b->bus;
    t.clocks = b->highs.size();
    t.tLowUs = medianUs(b->lows);
    t.tHighUs = medianUs(b->highs);
    t.halfBitUs = (t.tLowUs + t.tHighUs) / 2;
    r.buses.push_back(t);
  }
  r.max7219Frames = frames_.size();
  r.max7219FrameUs = medianUs(frames_);
  r.ppsEdges = ppsEdges_;
  r.ppsLatches = latches_.size();
  r.ppsToLatchUs = medianUs(latches_);
  std::map<std::string, engine::Cycles> cycles = taskCycles_;
  engine::Cycles heaviest = heaviestClockPass_;
  if (!task_.empty() && now > from_) {
    const engine::Cycles ran = now - std::max(taskSince_, from_);
    cycles[task_] += ran;
    if (task_ == kClockTask) heaviest = std::max(heaviest, ran);
  }
  r.heaviestClockPassUs = us(heaviest);
  const double span = now > from_ ? static_cast<double>(now - from_) : 1.0;
  for (const auto& [name, c] : cycles) r.tasks.push_back({name, 100.0 * static_cast<double>(c) / span});
  return r;
}

std::string TimingReport::text() const {
  std::string s = "timing from " + number(fromS) + " s to " + number(toS) + " s:\n";
  for (const BusTiming& b : buses)
    s += "  " + b.bus + ": tLOW " + shown(b.tLowUs, b.clocks, "us") + ", tHIGH " + shown(b.tHighUs, b.clocks, "us") +
         ", half-bit " + shown(b.halfBitUs, b.clocks, "us") + " (" + std::to_string(b.clocks) + " clocks)\n";
  s += "  max7219 frame: " + shown(max7219FrameUs, max7219Frames, "us") + " (" + std::to_string(max7219Frames) +
       " frames)\n";
  s += "  PPS edge to LED latch: " + shown(ppsToLatchUs, ppsLatches, "us") + " (" + std::to_string(ppsEdges) +
       " edges)\n";
  s += "  heaviest clock pass: " + shown(heaviestClockPassUs, heaviestClockPassUs > 0, "us") + "\n";
  for (const TaskShare& t : tasks) s += "  task " + t.task + ": " + number(t.percent) + " % CPU\n";
  return s;
}

std::string TimingReport::json() const {
  std::string s = "{\"timing\":{\"from_s\":" + number(fromS) + ",\"to_s\":" + number(toS) + ",\"buses\":{";
  for (std::size_t i = 0; i < buses.size(); ++i) {
    const BusTiming& b = buses[i];
    s += (i ? "," : "") + std::string("\"") + b.bus + "\":{\"tlow_us\":" + jsonFigure(b.tLowUs, b.clocks) +
         ",\"thigh_us\":" + jsonFigure(b.tHighUs, b.clocks) + ",\"half_bit_us\":" + jsonFigure(b.halfBitUs, b.clocks) +
         ",\"clocks\":" + std::to_string(b.clocks) + "}";
  }
  s += "},\"max7219_frame_us\":" + jsonFigure(max7219FrameUs, max7219Frames) +
       ",\"max7219_frames\":" + std::to_string(max7219Frames) + ",\"pps_to_latch_us\":" + jsonFigure(ppsToLatchUs, ppsLatches) +
       ",\"pps_edges\":" + std::to_string(ppsEdges) +
       ",\"heaviest_clock_pass_us\":" + jsonFigure(heaviestClockPassUs, heaviestClockPassUs > 0) + ",\"task_cpu_percent\":{";
  for (std::size_t i = 0; i < tasks.size(); ++i)
    s += (i ? "," : "") + std::string("\"") + tasks[i].task + "\":" + number(tasks[i].percent);
  return s + "}}}";
}

}  // namespace vboard
