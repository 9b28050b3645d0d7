#include "devices/hd44780_model.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace devices {

// Written in the engine's terms (cycles, nets), as when nested in it.
using namespace engine;

namespace {
constexpr Cycles kResetBusy = msToCycles(10);
constexpr Cycles kPowerOnWait = msToCycles(15);
constexpr Cycles kFirstInitWait = usToCycles(4100);
constexpr Cycles kSecondInitWait = usToCycles(100);
// Execution times at the typical oscillator, in ns.
constexpr std::uint64_t kLongExecutionNs = 1'520'000;  // clear, home
constexpr std::uint64_t kExecutionNs = 37'000;
constexpr std::uint64_t kDataExecutionNs = 41'000;  // 37 us and the address update
// Bus timing minima at a 5 V supply (the module's), in ns.
constexpr std::uint32_t kAddressSetupNs = 40, kPulseHighNs = 230, kCycleNs = 500, kDataSetupNs = 80;

// `since` to `at` is under `ns` but not in the same cycle (whose order
// of changes is counted apart); never-changed lines hold ~0.
bool shortGap(Cycles since, Cycles at, std::uint32_t ns) {
  return since < at && at - since < ViolationLog::cyclesAtLeast(ns);
}

std::string hex(std::uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}
}  // namespace

// A time of the typical oscillator at another: longer at a slower one,
// rounded up to whole cycles.
static Cycles scaledToOscillator(std::uint64_t typicalNs, unsigned oscillatorKHz) {
  if (oscillatorKHz < Hd44780Model::kMinOscillatorKHz || oscillatorKHz > Hd44780Model::kMaxOscillatorKHz)
    throw std::out_of_range("HD44780: oscillator " + std::to_string(oscillatorKHz) + " kHz is outside 190..350 kHz");
  // ns x (270 kHz / f) in core cycles, rounded up once.
  const std::uint64_t divisor = std::uint64_t{oscillatorKHz} * 1'000'000'000;
  return (typicalNs * Hd44780Model::kTypicalOscillatorKHz * kCoreHz + divisor - 1) / divisor;
}

Hd44780Model::Hd44780Model(const Hd44780Pins& pins, std::string name, bool internalResetRan, unsigned oscillatorKHz)
    : violations_(name),
      longExecution_(scaledToOscillator(kLongExecutionNs, oscillatorKHz)),
      execution_(scaledToOscillator(kExecutionNs, oscillatorKHz)),
      dataExecution_(scaledToOscillator(kDataExecutionNs, oscillatorKHz)),
      internalResetRan_(internalResetRan) {
  watch(rs_, pins.rs, true);
  watch(rw_, pins.rw, true);
  guard_.listen(*pins.rw, [this](bool level, Cycles at) { onRw(level, at); });
  for (int i = 0; i < 8; ++i) {
    watch(data_[i], pins.data[i], false);
    if (pins.data[i]) dataDrivers_[i] = pins.data[i]->addDriver(name + ".DB" + std::to_string(i));
  }
  e_.net = pins.e;
  guard_.listen(*pins.e, [this](bool level, Cycles at) { onE(level, at); });
  powerOn();
}

void Hd44780Model::watch(Line& line, Net* net, bool control) {
  line.net = net;
  if (!net) return;
  guard_.listen(*net, [this, &line, control](bool level, Cycles at) {
    if (at != line.changedAt) line.before = !level;
    line.changedAt = at;
    // A change in the cycle of an E edge that came after the edge: RS and
    // R/W must be steady at the rising edge, everything at the falling edge
    // of a write.
    if (at == eEdgeAt_ && (eEdgeRising_ ? control : !pulseRead_))
      timingViolation("a line changed in the same cycle as an E edge");
  });
}

bool Hd44780Model::levelAt(const Line& line, Cycles at) const {
  if (!line.net) return true;  // open input: the chip's pull-up
  return line.changedAt == at ? line.before : line.net->level();
}

void Hd44780Model::timingViolation(const char* what) {
  if (edgeViolated_ && boardClock().now() == eEdgeAt_) return;
  edgeViolated_ = true;
  violations_.report("timing", what);
}

void Hd44780Model::powerOff() {
  releaseData();
  guard_.mute(true);
}

void Hd44780Model::powerOn() {
  guard_.mute(false);
  ddram_.fill(0x20);
  cgram_.fill(0);
  eightBit_ = true;
  twoLines_ = false;
  font5x10_ = false;
  displayOn_ = cursorOn_ = blinkOn_ = false;
  increment_ = true;
  shiftOnEntry_ = false;
  ac_ = 0;
  inCgram_ = false;
  shift_ = 0;
  Cycles now = boardClock().now();
  busyUntil_ = internalResetRan_ ? now + kResetBusy : now;
  initWaitUntil_ = now + kPowerOnWait;
  initStep_ = 0;
  initialisedByInstruction_ = false;
  entryModeDefined_ = displayControlDefined_ = internalResetRan_;
  highNibbleNext_ = true;
  pendingRead_ = false;
  // A pulse already under way at power-on is not taken, but E and R/W high
  // make the controller drive its data lines at once.
  pulseSeen_ = !e_.net->level();
  pulseRead_ = true;
  releaseData();
  if (e_.net->level() && levelAt(rw_, now)) driveRead(levelAt(rs_, now));
}

void Hd44780Model::driveRead(bool rs) {
  if (eightBit_) {
    readLatch_ = readValue(rs);
    driveData(readLatch_, false);
  } else {
    if (highNibbleNext_) readLatch_ = readValue(rs);
    driveData(highNibbleNext_ ? readLatch_ : static_cast<std::uint8_t>(readLatch_ << 4), true);
  }
}

void Hd44780Model::onRw(bool level, Cycles at) {
  // The data lines follow E and R/W as levels; the pulse's bookkeeping (and
  // the timing breach of R/W moving during it) stays with onE.
  if (!e_.net->level()) return;
  if (level)
    driveRead(levelAt(rs_, at));
  else
    releaseData();
}

bool Hd44780Model::busy() const { return boardClock().now() < busyUntil_; }

void Hd44780Model::setBusy(Cycles duration) { busyUntil_ = boardClock().now() + duration; }

std::uint8_t Hd44780Model::sampleData(Cycles at) const {
  std::uint8_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint8_t>((levelAt(data_[i], at) ? 1 : 0) << i);
  return v;
}

void Hd44780Model::driveData(std::uint8_t value, bool highNibbleOnly) {
  dataDriven_ = true;
  for (int i = highNibbleOnly ? 4 : 0; i < 8; ++i) {
    if (!data_[i].net) continue;
    bool high = (value >> i) & 1;
    data_[i].net->drive(dataDrivers_[i], high ? Drive::High : Drive::Low);
    if (high && !data_[i].net->level())
      violations_.report("contention", "DB" + std::to_string(i) + " held low while the controller drives it high");
  }
}

void Hd44780Model::releaseData() {
  // Every E pulse ends here, nearly all of them writes that drove nothing.
  if (!dataDriven_) return;
  dataDriven_ = false;
  for (int i = 0; i < 8; ++i)
    if (data_[i].net) data_[i].net->drive(dataDrivers_[i], Drive::Release);
}

std::uint8_t Hd44780Model::readValue(bool rs) const {
  if (rs) return inCgram_ ? cgram_[ac_ & 0x3F] : ddram_[ac_ & 0x7F];
  return static_cast<std::uint8_t>((busy() ? 0x80 : 0) | (ac_ & 0x7F));
}

void Hd44780Model::checkRise(Cycles at) {
  if (shortGap(eRoseAt_, at, kCycleNs))
    violations_.reportShort("t-cyc-e", "E rose after its last rise by", at - eRoseAt_, kCycleNs);
  for (const Line* control : {&rs_, &rw_}) {
    if (shortGap(control->changedAt, at, kAddressSetupNs)) {
      violations_.reportShort("t-as", "RS and R/W set up before E rose for", at - control->changedAt, kAddressSetupNs);
      return;
    }
  }
}

void Hd44780Model::checkFall(Cycles at) {
  if (shortGap(eRoseAt_, at, kPulseHighNs)) violations_.reportShort("pw-eh", "E high for", at - eRoseAt_, kPulseHighNs);
  if (pulseRead_) return;
  for (const Line& d : data_) {
    if (d.net && shortGap(d.changedAt, at, kDataSetupNs)) {
      violations_.reportShort("t-dsw", "data set up before E fell for", at - d.changedAt, kDataSetupNs);
      return;
    }
  }
}

void Hd44780Model::onE(bool level, Cycles at) {
  eEdgeAt_ = at;
  eEdgeRising_ = level;
  edgeViolated_ = false;
  if (level) {
    if (rs_.changedAt == at || rw_.changedAt == at) timingViolation("RS or R/W changed in the same cycle as E rose");
    checkRise(at);
    eRoseAt_ = at;
    pulseSeen_ = true;
    pulseRs_ = levelAt(rs_, at);
    pulseRead_ = levelAt(rw_, at);
    if (pulseRead_) driveRead(pulseRs_);
    return;
  }

  releaseData();
  if (!pulseSeen_) return;  // E was already high at power-on
  checkFall(at);
  if (levelAt(rs_, at) != pulseRs_ || levelAt(rw_, at) != pulseRead_)
    timingViolation("RS or R/W changed while E was high");
  else if (!pulseRead_ && (rs_.changedAt == at || rw_.changedAt == at))
    timingViolation("RS or R/W changed in the same cycle as E fell");

  if (pulseRead_) {
    if (eightBit_) {
      finishRead(pulseRs_);
    } else if (highNibbleNext_) {
      pendingRead_ = true;
      pendingRs_ = pulseRs_;
      highNibbleNext_ = false;
    } else {
      highNibbleNext_ = true;
      if (!pendingRead_ || pendingRs_ != pulseRs_)
        violations_.report("nibble-pair", "second nibble of a read does not match the first");
      else
        finishRead(pulseRs_);
    }
    return;
  }

  for (const Line& d : data_)
    if (d.changedAt == at) timingViolation("a data line changed in the same cycle as E fell");
  std::uint8_t value = sampleData(at);
  if (busy()) {
    // Not taken: in 4-bit mode the pairing stays where it was.
    const char* what = eightBit_ ? "" : highNibbleNext_ ? " high nibble" : " low nibble";
    violations_.report("busy", std::string(pulseRs_ ? "character" : "instruction") + what + " " +
                                   hex(eightBit_ ? value : static_cast<std::uint8_t>(value >> 4)) +
                                   " written while busy");
    return;
  }
  if (eightBit_) {
    complete(pulseRs_, value);
  } else if (highNibbleNext_) {
    pendingHigh_ = value >> 4;
    pendingRs_ = pulseRs_;
    pendingRead_ = false;
    highNibbleNext_ = false;
  } else {
    highNibbleNext_ = true;
    if (pendingRead_ || pendingRs_ != pulseRs_)
      violations_.report("nibble-pair", "second nibble of a write does not match the first");
    else
      complete(pulseRs_, static_cast<std::uint8_t>(pendingHigh_ << 4 | value >> 4));
  }
}

void Hd44780Model::finishRead(bool rs) {
  if (!rs) return;  // busy flag and address: nothing changes
  if (inCgram_) {
    ac_ = static_cast<std::uint8_t>((ac_ + (increment_ ? 1 : -1)) & 0x3F);
  } else {
    stepAddress(increment_);
  }
  setBusy(dataExecution_);
}

void Hd44780Model::complete(bool rs, std::uint8_t byte) {
  Cycles now = boardClock().now();
  if (initStep_ < 3 && now < initWaitUntil_)
    violations_.report("init-wait", std::string(rs ? "character " : "instruction ") + hex(byte) +
                                        " written before the initialisation wait was over");
  bool eightBitFunctionSet = !rs && (byte & 0xF0) == 0x30;
  if (eightBitFunctionSet && initStep_ < 3) {
    initWaitUntil_ = now + (initStep_ == 0 ? kFirstInitWait : initStep_ == 1 ? kSecondInitWait : 0);
    ++initStep_;
  }
  if (rs)
    writeData(byte);
  else
    execute(byte);
}

void Hd44780Model::execute(std::uint8_t i) {
  if (i == 0) return;  // not an instruction
  ++instructions_;
  const int lineLength = twoLines_ ? 40 : 80;
  if (i & 0x80) {
    std::uint8_t a = i & 0x7F;
    if (!cellAddressValid(a)) violations_.report("ddram-address", "DDRAM address " + hex(a) + " does not exist in this mode");
    ac_ = a;
    inCgram_ = false;
  } else if (i & 0x40) {
    ac_ = i & 0x3F;
    inCgram_ = true;
  } else if (i & 0x20) {
    bool dl = (i & 0x10) != 0;
    twoLines_ = (i & 0x08) != 0;
    font5x10_ = (i & 0x04) != 0;
    if (dl != eightBit_) highNibbleNext_ = true;
    eightBit_ = dl;
    if (initStep_ >= 3) initialisedByInstruction_ = true;
  } else if (i & 0x10) {
    bool right = (i & 0x04) != 0;
    if (i & 0x08)
      shift_ = (shift_ + (right ? -1 : 1) + lineLength) % lineLength;
    else
      stepAddress(right);
  } else if (i & 0x08) {
    displayOn_ = (i & 0x04) != 0;
    cursorOn_ = (i & 0x02) != 0;
    blinkOn_ = (i & 0x01) != 0;
    if (initialisedByInstruction_) displayControlDefined_ = true;
  } else if (i & 0x04) {
    increment_ = (i & 0x02) != 0;
    shiftOnEntry_ = (i & 0x01) != 0;
    if (initialisedByInstruction_) entryModeDefined_ = true;
  } else {
    if (i == 0x01) {
      ddram_.fill(0x20);
      increment_ = true;
    }
    ac_ = 0;
    inCgram_ = false;
    shift_ = 0;
    setBusy(longExecution_);
    return;
  }
  setBusy(execution_);
}

void Hd44780Model::writeData(std::uint8_t byte) {
  ++dataWrites_;
  if (!entryModeDefined_)
    violations_.report("no-entry-mode", "character " + hex(byte) +
                                            " written before an entry mode set that follows initialisation by instruction");
  if (inCgram_) {
    cgram_[ac_ & 0x3F] = byte;
    ac_ = static_cast<std::uint8_t>((ac_ + (increment_ ? 1 : -1)) & 0x3F);
  } else {
    if (cellAddressValid(ac_)) ddram_[ac_ & 0x7F] = byte;
    stepAddress(increment_);
    if (shiftOnEntry_) {
      const int lineLength = twoLines_ ? 40 : 80;
      shift_ = (shift_ + (increment_ ? 1 : -1) + lineLength) % lineLength;
    }
  }
  setBusy(dataExecution_);
}

void Hd44780Model::stepAddress(bool up) {
  if (inCgram_) {
    ac_ = static_cast<std::uint8_t>((ac_ + (up ? 1 : -1)) & 0x3F);
  } else if (twoLines_) {
    if (up)
      ac_ = ac_ == 0x27 ? 0x40 : ac_ == 0x67 ? 0x00 : static_cast<std::uint8_t>((ac_ + 1) & 0x7F);
    else
      ac_ = ac_ == 0x40 ? 0x27 : ac_ == 0x00 ? 0x67 : static_cast<std::uint8_t>((ac_ - 1) & 0x7F);
  } else {
    if (up)
      ac_ = ac_ >= 0x4F ? 0x00 : static_cast<std::uint8_t>(ac_ + 1);
    else
      ac_ = ac_ == 0x00 ? 0x4F : static_cast<std::uint8_t>(ac_ - 1);
  }
}

bool Hd44780Model::cellAddressValid(std::uint8_t a) const {
  return twoLines_ ? (a <= 0x27 || (a >= 0x40 && a <= 0x67)) : a <= 0x4F;
}

int Hd44780Model::cellAddress(int row, int col) const {
  if (row < 0 || row >= kRows || col < 0 || col >= kCols) return -1;
  int lineCol = col + (row >= 2 ? kCols : 0);
  if (twoLines_) return (row & 1) * 0x40 + (lineCol + shift_) % 40;
  if (row & 1) return -1;  // one-line mode drives only the first line
  return (lineCol + shift_) % 80;
}

std::uint8_t Hd44780Model::cellCode(int row, int col) const {
  int a = cellAddress(row, col);
  return a < 0 ? 0x20 : ddram_[a];
}

std::string Hd44780Model::rowText(int row) const {
  std::string text;
  for (int c = 0; c < kCols; ++c) text.push_back(static_cast<char>(cellCode(row, c)));
  return text;
}

Hd44780Model::Glyph Hd44780Model::glyph(std::uint8_t code) const {
  if (code >= 0x10) return romGlyph(code);
  Glyph g{};
  for (int r = 0; r < 8; ++r) g[r] = cgram_[(code & 7) * 8 + r] & 0x1F;
  return g;
}

std::pair<int, int> Hd44780Model::cursorCell() const {
  if (inCgram_) return {-1, -1};
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c)
      if (cellAddress(r, c) == ac_) return {r, c};
  return {-1, -1};
}

}  // namespace devices
