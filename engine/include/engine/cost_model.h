// Cycle costs of the platform operations the firmware calls.
//
// Firmware code runs natively and costs nothing by itself (but mkTime and
// the printer, which the board charges by the call); these costs stand for
// the instructions a 72 MHz Cortex-M3 built with -Os spends in each call,
// with the firmware code around it where said, so bit-banged buses and
// task schedules come out at the board's speed.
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
//  pinWrite 28: a pin write through the HAL with the driver's code around
//    it, which runs free here. The MAX7219 frame (MAX7219::sendData, 56
//    writes in its bit loop with the bit test) is 1564..2049 cycles on the
//    static chip model above; 28 a write puts it at 1568, the low end of
//    that range, and near what the emulated core runs it in (gpsclock-sim
//    --image ... --timing-report prints it). The write alone is 18..27: a
//    line wrapper (SW_I2C::sclWrite, MAX7219::write: mov, ldrh, ldr, b.w)
//    then HAL_GPIO_WritePin (cbnz, lsls, str to BSRR, bx lr), with the
//    caller's two moves and bl; SW_I2C's bit code around its three writes a
//    bit (SW_I2C::clockBit's push, timing-table pick and pop, the byte loop)
//    adds a few cycles a write, inside the bus's timed waits.
//  pinRead 35 (31..39): SW_I2C::sdaRead (push, ldrh, ldr, bl, normalise,
//    pop pc) around HAL_GPIO_ReadPin (ldr IDR, tst, ite, bx lr).
//  delayCall 45 (32..58): what a DWT_DelayCycles wait takes beyond its
//    count as SW_I2C::waitNs calls it: the caller's ldrh and bl, waitNs's
//    conversion of nanoseconds at SystemCoreClock (three loads, two udiv,
//    muls, addw, b.w: 14..36), DWT_DelayCycles' entry up to its first
//    CYCCNT read (3), and after the count is reached the rest of a poll
//    turn (ldr, subs, cmp, bcc: 0..9) and the exit (6..8).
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
//  halCall 40 (25..55): the HAL calls that run while the clock runs,
//    counted along their usual path in the image: HAL_GPIO_EXTI_IRQHandler
//    with EXTI4_IRQHandler's tail call (movs, b.w, ldr, push, ldr of PR,
//    tst, str, bl, pop pc: 22..28), HAL_UART_IRQHandler's idle-line path
//    (the status reads and flag tests: about 40..50) and
//    HAL_DMA_IRQHandler's transfer path (its udiv, flag tests, clear and
//    the call-back's tail call: 40..55). The start-up calls (clock tree,
//    pin and peripheral set-up) run once and are charged the same.
//  mkTime 6987 (5543..8431) and printer 1257 (1132..1382): mkTime and
//    lib::vsprintfBounded, traced on the clock cost image under QEMU (two
//    calls in the trace, one in the count-945 pass; 101 calls). Firmware
//    code, so the board charges them at each call (vboard/firmware_costs).
//
// The composite figures, host against chip, are printed rather than kept
// here, where they would go stale: the chip's ranges by the target check
// (cycle_estimate.py --call and --pass on the clock cost image under QEMU:
// the MAX7219 frame, the count-945 clock pass, PPS edge to the LED latch,
// the last two held to their budgets by the target_clock_timing test), the
// host's, measured on the wires, by `gpsclock-sim --headless --duration 60s
// --start 2019-12-31T14:59:50Z --timing-report`, and the emulated core's by
// the same with `--image`; the `timing` test holds every host figure within
// a quarter of the image's. The one worked out by hand, the SW_I2C clock
// bit in fast mode at 72 MHz (waits of 8, 96 and 80 cycles): chip about 454
// cycles (184 waited, 3 * 45 delay calls, 3 * 22 writes, a read, 34 of bit
// code); here 184 + 3 * 45 + 3 * 28 + 35 = 438, a half-bit of 219.
#pragma once

#include <cstdint>

namespace engine {

struct CostModel {
  std::uint32_t pinWrite = 28;       // HAL_GPIO_WritePin / TogglePin, with the driver code around it
  std::uint32_t pinRead = 35;        // HAL_GPIO_ReadPin
  std::uint32_t delayCall = 45;      // a DWT_DelayCycles wait beyond its count, as SW_I2C calls it
  std::uint32_t kernelCall = 292;    // a kernel service without a switch
  std::uint32_t contextSwitch = 121; // PendSV save/restore
  std::uint32_t interruptEntry = 24; // exception entry + exit
  std::uint32_t halCall = 40;        // other HAL and register operations
  std::uint32_t consoleByte = 24;    // one ITM stimulus write
  std::uint32_t mkTime = 6987;       // one mkTime call (vboard charges it)
  std::uint32_t printer = 1257;      // one lib::vsprintfBounded call (vboard charges it)
};

// The cost model in force; tests and the simulator may change it before a run.
// Inline (and constant-initialised): every costed call reads it.
inline CostModel& costModel() {
  static CostModel model;
  return model;
}

}  // namespace engine
