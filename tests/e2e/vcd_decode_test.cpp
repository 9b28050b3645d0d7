// The pin trace decoded by a third-party tool (sigrok-cli's i2c, spi and
// max7219 decoders) must carry exactly the bytes the device models took:
// the VCD is a faithful record of the wires, and the models decode the
// wires as an independent decoder does.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

// "<ns> <device> <hex>..." lines of --bus-log, the bytes of one device.
std::vector<std::string> loggedBy(const std::string& log, const std::string& device) {
  std::vector<std::string> bytes;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string t, dev, rest;
    words >> t >> dev;
    std::getline(words, rest);
    if (dev == device) bytes.push_back(rest.substr(1));
  }
  return bytes;
}

// The "Data write" bytes of one decoder stack's output, in transfers to
// the 7-bit address `address` only.
std::vector<std::string> decodedWrites(const std::string& out, const std::string& stack, const std::string& address) {
  std::vector<std::string> bytes;
  std::istringstream in(out);
  std::string line;
  bool toDevice = false;
  while (std::getline(in, line)) {
    if (line.compare(0, stack.size() + 2, stack + ": ") != 0) continue;
    std::string ann = line.substr(stack.size() + 2);
    if (ann.compare(0, 15, "Address write: ") == 0) toDevice = ann.substr(15) == address;
    if (ann.compare(0, 12, "Address read") == 0) toDevice = false;
    if (toDevice && ann.compare(0, 12, "Data write: ") == 0) bytes.push_back(ann.substr(12));
  }
  return bytes;
}

std::vector<std::string> annotations(const std::string& out, const std::string& stack) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, stack.size() + 2, stack + ": ") == 0) lines.push_back(line.substr(stack.size() + 2));
  }
  return lines;
}

// A logged MAX7219 frame ("RR DD") in the words of sigrok's decoder.
std::string max7219Words(const std::string& frame) {
  unsigned reg = std::stoul(frame.substr(0, 2), nullptr, 16), v = std::stoul(frame.substr(3, 2), nullptr, 16);
  char buf[64];
  if (reg >= 1 && reg <= 8) std::snprintf(buf, sizeof buf, "Digit %u: %02X", reg, v);
  else if (reg == 0x09) {
    std::string bits;
    for (int b = 7; b >= 0; --b) bits += (v >> b & 1) ? '1' : '0';
    std::snprintf(buf, sizeof buf, "Decode: 0b%s", bits.c_str());
  } else if (reg == 0x0A) {
    unsigned i = v & 0xF;
    std::snprintf(buf, sizeof buf, "Intensity: %s", i == 0 ? "min" : i == 15 ? "max" : std::to_string(i).c_str());
  } else if (reg == 0x0B) std::snprintf(buf, sizeof buf, "Scan limit: %u", v + 1);
  else if (reg == 0x0C) std::snprintf(buf, sizeof buf, "Shutdown: %s", v ? "off" : "on");
  else if (reg == 0x0F) std::snprintf(buf, sizeof buf, "Display test: %s", v ? "on" : "off");
  else std::snprintf(buf, sizeof buf, "Unknown register %02X", reg);
  return buf;
}

TEST(VcdDecode, SigrokFindsTheBytesTheModelsTook) {
  if (runCommand("command -v sigrok-cli >/dev/null 2>&1").exitCode != 0) GTEST_SKIP() << "sigrok-cli not installed";
  TempDir dir;
  // 7 s: LCD start-up, splash, clear and the first screens; the LED
  // start-up and a few hundred time updates; the sensor's set-up.
  SimRun run = runSim({"--duration", "7000ms", "--start", "2019-12-31T14:59:50Z", "--vcd", dir.file("t.vcd"),
                       "--bus-log", dir.file("bus.txt")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string log = slurp(dir.file("bus.txt"));

  // 50 ns samples resolve the shortest bus phase (one pin write) easily.
  Command sigrok = runCommand(
      "sigrok-cli -i " + shellQuote(dir.file("t.vcd")) + " -I vcd:downsample=50" +
      " -P i2c:scl=PB9_LCD_SCL:sda=PB8_LCD_SDA -P i2c:scl=PB7_BME_SCL:sda=PB6_BME_SDA" +
      " -P spi:clk=PB14_LED_CLK:mosi=PB12_LED_DIN:cs=PB13_LED_LOAD,max7219 -A i2c=address-write:address-read:data-write,max7219");
  ASSERT_EQ(sigrok.exitCode, 0) << sigrok.out;

  std::vector<std::string> lcd = loggedBy(log, "lcd");
  EXPECT_GT(lcd.size(), 2000u);
  EXPECT_EQ(decodedWrites(sigrok.out, "i2c-1", "27"), lcd);

  std::vector<std::string> sensor = loggedBy(log, "bme280");
  EXPECT_GT(sensor.size(), 10u);
  EXPECT_EQ(decodedWrites(sigrok.out, "i2c-2", "76"), sensor);

  std::vector<std::string> frames = loggedBy(log, "max7219");
  EXPECT_GT(frames.size(), 2000u);
  std::vector<std::string> words;
  for (const std::string& f : frames) words.push_back(max7219Words(f));
  EXPECT_EQ(annotations(sigrok.out, "max7219-1"), words);
}

// A reader that takes the trace's changes in file order, one by one, as a
// simple tool does: the bytes written to `address7` on the bus of wires
// `scl` and `sda`. A slave whose data changed in the same instant as the
// clock edge that caused it would be listed before that edge and read as
// a START or STOP that never happened.
std::vector<std::string> fileOrderWrites(const std::string& vcd, const std::string& scl, const std::string& sda,
                                         unsigned address7) {
  std::istringstream in(vcd);
  std::string line, sclId, sdaId;
  while (std::getline(in, line) && line.rfind("$enddefinitions", 0) != 0) {
    std::istringstream words(line);
    std::string var, type, width, id, name;
    words >> var >> type >> width >> id >> name;
    if (var == "$var" && name == scl) sclId = id;
    if (var == "$var" && name == sda) sdaId = id;
  }
  std::vector<std::string> bytes;
  bool sclLevel = true, sdaLevel = true, inTransfer = false, toDevice = false;
  int bit = 0, byteIndex = 0;
  unsigned shift = 0;
  while (std::getline(in, line)) {
    if (line.empty() || (line[0] != '0' && line[0] != '1')) continue;
    const bool level = line[0] == '1';
    const std::string id = line.substr(1);
    if (id == sdaId) {
      if (sclLevel && level != sdaLevel) {  // START (falling) or STOP
        inTransfer = !level;
        bit = byteIndex = 0;
        shift = 0;
      }
      sdaLevel = level;
    } else if (id == sclId) {
      if (level && !sclLevel && inTransfer) {
        if (bit < 8) shift = shift << 1 | (sdaLevel ? 1 : 0);
        if (++bit == 9) {
          if (byteIndex == 0) {
            toDevice = shift == address7 << 1;
          } else if (toDevice) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", shift);
            bytes.push_back(hex);
          }
          ++byteIndex;
          bit = 0;
          shift = 0;
        }
      }
      sclLevel = level;
    }
  }
  return bytes;
}

TEST(VcdDecode, AReaderInFileOrderFindsTheBytesTheModelsTook) {
  TempDir dir;
  SimRun run = runSim({"--duration", "7000ms", "--start", "2019-12-31T14:59:50Z", "--vcd", dir.file("t.vcd"),
                       "--vcd-wires", "LCD_SCL,LCD_SDA,BME_SCL,BME_SDA", "--bus-log", dir.file("bus.txt")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string vcd = slurp(dir.file("t.vcd"));
  const std::string log = slurp(dir.file("bus.txt"));
  const std::vector<std::string> lcd = loggedBy(log, "lcd"), sensor = loggedBy(log, "bme280");
  EXPECT_GT(lcd.size(), 2000u);
  EXPECT_GT(sensor.size(), 10u);
  EXPECT_EQ(fileOrderWrites(vcd, "PB9_LCD_SCL", "PB8_LCD_SDA", 0x27), lcd);
  EXPECT_EQ(fileOrderWrites(vcd, "PB7_BME_SCL", "PB6_BME_SDA", 0x76), sensor);
}

}  // namespace
}  // namespace e2e
