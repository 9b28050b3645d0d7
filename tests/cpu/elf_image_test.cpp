// Loading images: what is accepted, and the errors for what is not.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/elf_image.h"
#include "cpu/machine.h"

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// vector rather than an error, so callers have to check the size.
std::vector<std::uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The message of the runtime_error that loading throws, or an empty string when the image is
// accepted. An exception of another type passes through and fails the test.
std::string errorOf(const std::vector<std::uint8_t>& bytes) {
  try {
    cpu::ElfImage::fromBytes(bytes, "bad.elf");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ElfImage, ReadsTheSegmentsAndSymbolsOfASnippet) {
  const cpu::ElfImage image = cpu::ElfImage::fromFile(std::string(CPU_SNIPPET_DIR) + "/systick.elf");
  ASSERT_FALSE(image.segments().empty());
  EXPECT_EQ(image.segments()[0].address, cpu::kFlashBase);
  const auto reset = image.symbol("reset");
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->address & 1u, 0u) << "the Thumb bit is dropped";
  EXPECT_FALSE(image.symbol("no_such_symbol").has_value());
}

TEST(ElfImage, RejectsWhatIsNotAnArmExecutableNamingTheFile) {
  const std::vector<std::uint8_t> good = fileBytes(std::string(CPU_SNIPPET_DIR) + "/systick.elf");
  // The ELF32 header is 52 bytes, so the offsets patched below, 5 and 18, lie inside the copies.
  ASSERT_GT(good.size(), 52u);
  std::vector<std::uint8_t> notArm = good;
  // Offset 18 is the low byte of the header's little-endian machine field; the high byte stays 0.
  notArm[18] = 62;  // x86-64
  std::vector<std::uint8_t> bigEndian = good;
  // Byte 5 of the identification gives the data encoding, where 2 means big-endian.
  bigEndian[5] = 2;
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  const Case cases[] = {
      {{}, "bad.elf: not an ELF file"},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 60), "bad.elf: "},
      {notArm, "bad.elf: not an ARM executable"},
      {bigEndian, "bad.elf: not a 32-bit little-endian ELF file"},
  };
  // rfind with position 0 is a starts-with test: the truncated file may give whatever message
  // begins with the name, while an accepted image gives "" and fails the comparison.
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.bytes).rfind(c.error, 0), 0u) << errorOf(c.bytes);
  try {
    cpu::ElfImage::fromFile("/nonexistent/image.elf");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/image.elf: cannot open"), std::string::npos) << e.what();
  }
}

TEST(ElfImage, ASegmentOutsideFlashAndSramIsRefusedAndTheMachineKeepsItsImage) {
  std::vector<std::uint8_t> bytes = fileBytes(std::string(CPU_SNIPPET_DIR) + "/systick.elf");
  // The board clock is shared by the whole process, so it goes back to its start before a machine
  // is built on it.
  engine::boardClock().reset();
  cpu::Machine machine;
  machine.load(cpu::ElfImage::fromBytes(bytes));
  const std::uint32_t firstWord = machine.readWord(cpu::kFlashBase);
  // Move the first loadable segment's physical address to 0x60000000.
  const std::uint32_t phoff = bytes[28] | bytes[29] << 8 | bytes[30] << 16 | static_cast<std::uint32_t>(bytes[31]) << 24;
  // The physical address is at offset 12 of a 32-bit program header, lowest byte first, so index 3
  // is the top byte. Only the upper half is changed; the low 16 bits stay.
  bytes[phoff + 12 + 3] = 0x60;
  bytes[phoff + 12 + 2] = 0;
  EXPECT_THROW(machine.load(cpu::ElfImage::fromBytes(bytes)), std::runtime_error);
  // The refusal has to come before flash is touched, or a failed load would leave the machine with
  // half of another image.
  EXPECT_EQ(machine.readWord(cpu::kFlashBase), firstWord);
}

// A machine that ran one image runs the next one's code, not what it
// translated of the first: the same results as on a fresh machine.
TEST(ElfImage, ASecondImageRunsItsOwnCode) {
  auto results = [](cpu::Machine& machine, const char* name) {
    // Clears the 28 result words, so that nothing the previous image left in SRAM can pass for a
    // result of the next.
    for (std::uint32_t offset = 0; offset < 0x70; offset += 4) machine.writeWord(0x20000000u + offset, 0);
    machine.load(cpu::ElfImage::fromFile(std::string(CPU_SNIPPET_DIR) + "/" + name + ".elf"));
    // The limit is an absolute time. Adding 185000 cycles to the present clock gives each run the
    // same length, also the second one on a machine whose clock has already moved on.
    machine.runUntil(engine::boardClock().now() + 20 * 1000 * 9 + 5000);
    std::vector<std::uint32_t> words;
    for (std::uint32_t offset = 0; offset < 0x70; offset += 4) words.push_back(machine.readWord(0x20000000u + offset));
    return words;
  };
  engine::boardClock().reset();
  std::vector<std::uint32_t> fresh;
  {
    cpu::Machine machine;
    fresh = results(machine, "systick");
  }
  engine::boardClock().reset();
  cpu::Machine machine;
  const std::vector<std::uint32_t> first = results(machine, "priorities");
  // Without a difference between the two images, the last check would pass even if the machine
  // went on running the first one's code.
  EXPECT_NE(first, fresh);
  EXPECT_EQ(results(machine, "systick"), fresh);
}

}  // namespace
