// Cycle costs of the platform operations the firmware calls.
//
// Firmware code runs natively and costs nothing by itself; these costs stand
// for the instructions a 72 MHz Cortex-M3 built with -Os spends in each call,
// so bit-banged buses and task schedules come out at the board's speed.
//
// Where the figures come from: the chip image (`cmake --preset target &&
// cmake --build build-target`, arm-none-eabi-g++ -Os), its disassembly
// (arm-none-eabi-objdump -d -C build-target/gpsclock.elf) weighted with the
// cycle model of tests/target/clock_cost/cycle_estimate.py: ALU 1, load 2
// (1 right after another load or store), store 1, LDM/STM and POP/PUSH
// 1 + N, taken branch 1 + P with P = 2 (target in the prefetch buffer) to
// 4 (fetched from flash with two wait states), multiply 1, divide 2..12,
// exception entry 12 + exit 10, and no more than one 64-bit flash line per
// three cycles. Each figure is the middle of its low..high range, counted
// along the path the firmware takes, with the caller's argument set-up and
// its bl (firmware code is free here, so a call's charge carries them):
//
//  pinWrite 22 (18..27): a driver's line wrapper (SW_I2C::sclWrite,
//    MAX7219::write: mov, ldrh, ldr, b.w) then HAL_GPIO_WritePin (cbnz,
//    lsls, str to BSRR, bx lr), with the caller's two moves and bl; 18
//    cycles to clear a pin, 19..27 to set it.
//  pinRead 35 (31..39): SW_I2C::sdaRead (push, ldrh, ldr, bl, normalise,
//    pop pc) around HAL_GPIO_ReadPin (ldr IDR, tst, ite, bx lr).
//  waitIteration 8 (7..9): platformBusyWait's loop, three nops, subs and a
//    taken bne.
//  waitCallOverhead 7 (6..8): the count's movs, bl, cbz, the last bne not
//    taken, bx lr.
//  contextSwitch 121 (116..126): PendSV_Handler (mrs, stmdb of r4-r11,
//    BASEPRI, dsb/isb, bl, ldmia of r4-r11, msr, bx lr) and
//    kernel::switchContext's switch path, with exception entry and exit.
//  interruptEntry 24 (22..26): entry 12 + exit 10, and the vector fetch's
//    two wait states when it misses the prefetch buffer.
//  consoleByte 24 (22..26): ITM_SendChar with the port enabled and its
//    FIFO ready (two enable checks, one FIFO poll, strb), and its bl.
//  kernelCall 292 (255..330): osMailAlloc, a kernel service that does not
//    switch, traced on the clock cost image under QEMU from its bl to its
//    return (10 calls: enterKernel, the task check, the critical section,
//    the pool search).
//  halCall 40: not counted from the image yet; kept from the first
//    estimate.
//
// Composite figures, traced on the clock cost image under QEMU with the same
// cycle model (tests/target/clock_cost/cycle_estimate.py --call; the
// heaviest pass and the PPS-to-latch time are printed and held to their
// budgets by scripts/check.d/target.sh):
//  I2C half-bit of SW_I2C (a line write and a wait of 10): 22 + 7 + 10 * 8
//    = 109 cycles (1.5 us), counted as above.
//  MAX7219 frame, MAX7219::sendData: 1582..2105 cycles on the chip model
//    (1029 calls); 56 * 22 = 1232 here. An image write, updateDisplay:
//    12752..16946 (128 calls); 8 * 1232 = 9856 here.
//  mkTime: 4991..7729 cycles (one call, in the count-945 pass).
//  The printer, lib::vsprintfBounded: 1059..1270 cycles a call (139 calls).
//  The heaviest clock pass (count 945): 9335..13107 cycles, 13.0..18.2 %
//    of the tick; PPS edge to the last LED frame latched: 285..361 us.
// Firmware code between the platform calls costs nothing here: the loops
// and bit tests around the MAX7219's pin writes (about a third of a frame),
// mkTime and the printer are cheaper on the virtual board than on the chip
// by the figures above.
#pragma once

#include <cstdint>

namespace engine {

struct CostModel {
  std::uint32_t pinWrite = 22;       // HAL_GPIO_WritePin / TogglePin
  std::uint32_t pinRead = 35;        // HAL_GPIO_ReadPin
  std::uint32_t waitIteration = 8;   // one iteration of a counted busy-wait
  std::uint32_t waitCallOverhead = 7;
  std::uint32_t kernelCall = 292;    // a kernel service without a switch
  std::uint32_t contextSwitch = 121; // PendSV save/restore
  std::uint32_t interruptEntry = 24; // exception entry + exit
  std::uint32_t halCall = 40;        // other HAL and register operations
  std::uint32_t consoleByte = 24;    // one ITM stimulus write
};

// The cost model in force; tests and the simulator may change it before a run.
// Inline (and constant-initialised): every costed call reads it.
inline CostModel& costModel() {
  static CostModel model;
  return model;
}

}  // namespace engine
