// HD44780 character LCD controller on a 20x4 module.
//
// Seen from its pins: RS, R/W, E and DB0..DB7 (a module wired for 4 bits
// leaves DB0..DB3 open; the chip's pull-ups make them read 1). The
// controller latches a write on the falling edge of E; for a read it drives
// D7..D4 (D7..D0 in 8-bit mode) whenever E and R/W are both high, also at
// power-on and when R/W rises during a pulse. In 4-bit mode each byte is two
// nibbles, high first; a read gives BF and AC6..4 (or data bits 7..4) on
// the first E pulse and the rest on the second.
//
// Power-on: the internal reset needs a supply that rises fast enough, which
// a module behind a PCF8574 often does not get, so by default it did not
// run: the controller is in 8-bit mode and idle, but entry mode and display
// control are undefined until initialisation by instruction (the three
// 8-bit function sets, then a function set) has been followed by an entry
// mode set and a display control instruction; until then the display is
// taken as off and every character written is counted. With the option
// `internalResetRan` it ran: display cleared, 8-bit interface, one line,
// display/cursor/blink off, increment without shift, busy for 10 ms.
//
// Execution times at the typical 270 kHz oscillator: clear and home
// 1.52 ms, other instructions 37 us, a data write or read 41 us. The
// oscillator of a module (Rf 91 kOhm at 5 V) lies between 190 and 350 kHz;
// the times scale by 270 kHz over it (2.16 ms, 52.6 us and 58.3 us at
// 190 kHz). Reading the busy flag is what a busy controller takes; while
// it is busy it takes no written nibble at all, so in 4-bit mode a nibble
// refused stays unpaired and the next one written is taken as the first
// of a byte.
//
// Violations (counted, with kinds):
//  busy       a nibble (or in 8-bit mode a byte) written while busy; a
//             real controller does not take it, so it is dropped
//  init-wait  the waits of initialisation by instruction not kept: more than
//             15 ms from power-on to the first instruction, more than 4.1 ms
//             after the first 8-bit function set, 100 us after the second
//             (the instruction is still executed)
//  timing     RS or R/W changing in the same cycle as E rises or while E is
//             high, a data line, RS or R/W changing in the same cycle as E
//             ends a write (the level before the change is taken)
//  t-as, pw-eh, t-cyc-e, t-dsw  the bus timing minima at a 5 V supply,
//             for changes in earlier cycles: RS and R/W set up 40 ns
//             before E rises, E high 230 ns, E rising edges 500 ns apart,
//             data set up 80 ns before E ends a write (the pulse is still
//             taken). The 10 ns holds after E falls are one cycle at
//             72 MHz: only a change in the cycle of the edge breaks them,
//             which "timing" counts.
//  nibble-pair the two nibbles of a byte mix a read and a write, or differ
//             in RS (the pair is dropped)
//  ddram-address a DDRAM address the display mode does not have
//  no-entry-mode a character written while the entry mode is undefined (no
//             internal reset, and no entry mode set after initialisation by
//             instruction); it is stored as with increment, no shift
//  contention a data line held low from outside while the controller
//             drives it high in a read
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "devices/device_model.h"
#include "devices/listener_guard.h"
#include "devices/violation_log.h"
#include "engine/net.h"

namespace devices {

struct Hd44780Pins {
  engine::Net* rs = nullptr;
  engine::Net* rw = nullptr;
  engine::Net* e = nullptr;
  std::array<engine::Net*, 8> data{};  // DB0..DB7; null: not connected
};

class Hd44780Model : public DeviceModel {
 public:
  static constexpr int kRows = 4;
  static constexpr int kCols = 20;
  using Glyph = std::array<std::uint8_t, 8>;  // rows top first, bits 4..0, bit 4 leftmost

  static constexpr unsigned kTypicalOscillatorKHz = 270;
  static constexpr unsigned kMinOscillatorKHz = 190, kMaxOscillatorKHz = 350;

  // `oscillatorKHz` outside 190..350 throws std::out_of_range.
  explicit Hd44780Model(const Hd44780Pins& pins, std::string name = "HD44780", bool internalResetRan = false,
                        unsigned oscillatorKHz = kTypicalOscillatorKHz);
  Hd44780Model(const Hd44780Model&) = delete;
  Hd44780Model& operator=(const Hd44780Model&) = delete;

  // Power-on reset at the current cycle (the constructor does one).
  void powerOn();
  // The supply gone: the data lines let go, nothing on the wires taken
  // until powerOn().
  void powerOff();

  // The character code in a cell of the 20x4 module (rows start at DDRAM
  // 0x00, 0x40, 0x14, 0x54, moved by the display shift). In one-line mode
  // rows 1 and 3 are not driven and read as blanks (0x20).
  std::uint8_t cellCode(int row, int col) const;
  // The row's codes as bytes, unchanged.
  std::string rowText(int row) const;
  // 5x8 pattern of a character code: codes 0x00..0x0F from CGRAM (bit 3
  // ignored), others from the A00 character ROM.
  Glyph glyph(std::uint8_t code) const;
  Glyph cellGlyph(int row, int col) const { return glyph(cellCode(row, col)); }
  // The cell under the cursor, or {-1, -1} if the address counter is in
  // CGRAM or off the visible cells.
  std::pair<int, int> cursorCell() const;

  bool displayOn() const { return displayOn_ && displayControlDefined_; }
  bool internalResetRan() const { return internalResetRan_; }
  bool entryModeDefined() const { return entryModeDefined_; }
  bool cursorOn() const { return cursorOn_; }
  bool blinkOn() const { return blinkOn_; }
  bool fourBitMode() const { return !eightBit_; }
  bool twoLines() const { return twoLines_; }
  bool increment() const { return increment_; }
  bool shiftOnEntry() const { return shiftOnEntry_; }
  int displayShift() const { return shift_; }
  std::uint8_t addressCounter() const { return ac_; }
  bool addressInCgram() const { return inCgram_; }
  bool busy() const;
  std::uint8_t ddram(std::uint8_t address) const { return ddram_[address & 0x7F]; }
  std::uint8_t cgram(std::uint8_t address) const { return cgram_[address & 0x3F]; }

  std::uint64_t instructions() const { return instructions_; }
  std::uint64_t dataWrites() const { return dataWrites_; }
  const ViolationLog& violations() const { return violations_; }
  ViolationLog& violations() { return violations_; }

  const std::string& name() const override { return violations_.model(); }
  std::vector<const ViolationLog*> violationLogs() const override { return {&violations_}; }
  void reset() override { powerOn(); }

  // The A00 (Japanese) character ROM: ASCII 0x20..0x7D (0x5C is the yen
  // sign), arrows at 0x7E/0x7F, the degree-like mark at 0xDF and the full
  // block at 0xFF. Other codes have no pattern here and come out blank.
  static Glyph romGlyph(std::uint8_t code);
  static bool hasRomGlyph(std::uint8_t code);

 private:
  struct Line {
    engine::Net* net = nullptr;
    bool before = true;  // level before its first change in cycle changedAt
    engine::Cycles changedAt = ~engine::Cycles{0};
  };

  void watch(Line& line, engine::Net* net, bool control);
  bool levelAt(const Line& line, engine::Cycles at) const;
  void onE(bool level, engine::Cycles at);
  void onRw(bool level, engine::Cycles at);
  void driveRead(bool rs);
  void timingViolation(const char* what);
  void checkRise(engine::Cycles at);
  void checkFall(engine::Cycles at);
  std::uint8_t sampleData(engine::Cycles at) const;
  void driveData(std::uint8_t value, bool highNibbleOnly);
  void releaseData();
  std::uint8_t readValue(bool rs) const;
  void finishRead(bool rs);
  void complete(bool rs, std::uint8_t byte);
  void execute(std::uint8_t instruction);
  void writeData(std::uint8_t byte);
  void setBusy(engine::Cycles duration);
  void stepAddress(bool up);
  bool cellAddressValid(std::uint8_t address) const;
  int cellAddress(int row, int col) const;

  Line rs_, rw_, e_;
  std::array<Line, 8> data_;
  std::array<int, 8> dataDrivers_{};
  ViolationLog violations_;

  // Controller state.
  std::array<std::uint8_t, 128> ddram_{};
  std::array<std::uint8_t, 64> cgram_{};
  bool eightBit_ = true;
  bool twoLines_ = false;
  bool font5x10_ = false;
  bool displayOn_ = false, cursorOn_ = false, blinkOn_ = false;
  bool increment_ = true, shiftOnEntry_ = false;
  std::uint8_t ac_ = 0;
  bool inCgram_ = false;
  int shift_ = 0;
  engine::Cycles busyUntil_ = 0;
  // Execution times at this controller's oscillator: clear and home, other
  // instructions, a data write or read.
  engine::Cycles longExecution_, execution_, dataExecution_;
  engine::Cycles initWaitUntil_ = 0;
  int initStep_ = 0;
  bool internalResetRan_;
  bool initialisedByInstruction_ = false;
  bool entryModeDefined_ = false, displayControlDefined_ = false;

  // Bus interface state.
  bool highNibbleNext_ = true;
  std::uint8_t pendingHigh_ = 0;
  bool pendingRs_ = false, pendingRead_ = false;
  bool pulseSeen_ = true;  // the rising edge of the current E pulse was seen
  bool pulseRead_ = true, pulseRs_ = false;
  std::uint8_t readLatch_ = 0;
  bool dataDriven_ = true;  // some data line may be driven (at first: unknown)
  engine::Cycles eEdgeAt_ = ~engine::Cycles{0};
  engine::Cycles eRoseAt_ = ~engine::Cycles{0};
  bool eEdgeRising_ = false;
  bool edgeViolated_ = false;

  std::uint64_t instructions_ = 0;
  std::uint64_t dataWrites_ = 0;
  ListenerGuard guard_;
};

}  // namespace devices
