// A machine with a Thumb snippet (tests/cpu/snippets) loaded, on a fresh
// board clock. Snippets leave their results in SRAM from 0x20000000 and
// 0x600D at 0x2000006C once done.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cpu/machine.h"

class SnippetTest : public ::testing::Test {
 protected:
  void SetUp() override { start(cpu::Options{}); }
  // A fresh clock and machine (SetUp's, or again with other options).
  void start(const cpu::Options& options) {
    machine.reset();
    engine::boardClock().reset();
    machine = std::make_unique<cpu::Machine>(options);
    machine->setViolationSink([this](const cpu::Violation& v) { violations.push_back(v); });
  }
  void TearDown() override { machine.reset(); }

  void load(const std::string& name) {
    image = std::make_unique<cpu::ElfImage>(cpu::ElfImage::fromFile(std::string(CPU_SNIPPET_DIR) + "/" + name + ".elf"));
    machine->load(*image);
  }
  std::uint32_t result(std::uint32_t offset) const { return machine->readWord(0x20000000u + offset); }
  std::uint32_t symbol(const std::string& name) const {
    auto s = image->symbol(name);
    EXPECT_TRUE(s.has_value()) << name;
    return s ? s->address : 0;
  }
  // Runs for `cycles` more board cycles.
  cpu::Machine::Stop run(engine::Cycles cycles) { return machine->runUntil(engine::boardClock().now() + cycles); }
  bool done() const { return result(0x6C) == 0x600Du; }

  std::unique_ptr<cpu::ElfImage> image;
  std::unique_ptr<cpu::Machine> machine;
  std::vector<cpu::Violation> violations;
};
