// The support of the conformance programs: each program is one behaviour of
// the core or the chip, run on the emulated Cortex-M3 and, where QEMU models
// it, under qemu-system-arm. A program prints what it saw as lines "name
// value", on ITM stimulus port 0 (when a debugger has enabled it) and by
// semihosting (SYS_WRITE0), and ends with finish() (SYS_EXIT).
//
// A program defines main() and the handlers it needs as exception_N (N the
// exception number: 11 SVCall, 14 PendSV, 15 SysTick, 16 + n device
// interrupt n); every other vector prints "unexpected N" and ends the run.
#ifndef CONFORMANCE_H
#define CONFORMANCE_H

#include <stdint.h>

#define REG32(address) (*(volatile uint32_t*)(address))
#define REG16(address) (*(volatile uint16_t*)(address))
#define REG8(address) (*(volatile uint8_t*)(address))

// System control space (ARMv7-M Architecture Reference Manual, B3).
#define SYST_CSR REG32(0xE000E010u)
#define SYST_RVR REG32(0xE000E014u)
#define SYST_CVR REG32(0xE000E018u)
#define NVIC_ISER(n) REG32(0xE000E100u + 4u * (n))
#define NVIC_ICER(n) REG32(0xE000E180u + 4u * (n))
#define NVIC_ISPR(n) REG32(0xE000E200u + 4u * (n))
#define NVIC_ICPR(n) REG32(0xE000E280u + 4u * (n))
#define NVIC_IABR(n) REG32(0xE000E300u + 4u * (n))
#define NVIC_IPR8(irq) REG8(0xE000E400u + (irq))
#define SCB_ICSR REG32(0xE000ED04u)
#define SCB_VTOR REG32(0xE000ED08u)
#define SCB_AIRCR REG32(0xE000ED0Cu)
#define SCB_SCR REG32(0xE000ED10u)
#define SCB_CCR REG32(0xE000ED14u)
#define SCB_SHPR8(exception) REG8(0xE000ED14u + (exception))  // exceptions 4..15
#define SCB_SHCSR REG32(0xE000ED24u)
#define SCB_CFSR REG32(0xE000ED28u)
#define SCB_HFSR REG32(0xE000ED2Cu)
#define SCB_MMFAR REG32(0xE000ED34u)
#define SCB_BFAR REG32(0xE000ED38u)
#define DEMCR REG32(0xE000EDFCu)
#define DWT_CTRL REG32(0xE0001000u)
#define DWT_CYCCNT REG32(0xE0001004u)

#define ICSR_PENDSVSET (1u << 28)
#define ICSR_PENDSTSET (1u << 26)
#define AIRCR_KEY 0x05FA0000u

// Lines of the transcript.
void print(const char* text);
void report(const char* name, uint32_t value);      // "name 123"
void report_hex(const char* name, uint32_t value);  // "name 0x0000abcd"
void finish(void) __attribute__((noreturn));

// Appends to a log of up to 32 words (handlers record the order of events).
void log_event(uint32_t value);
uint32_t log_count(void);
uint32_t log_at(uint32_t index);
void report_log(const char* name);  // "name 16 17 22"

// Faults taken into their handlers: a program defines the handlers it
// expects with FAULT_RECORDER(n) (n 3 HardFault, 4 MemManage, 5 BusFault,
// 6 UsageFault). Each records what it saw in fault_seen, clears CFSR and
// HFSR, and returns past the faulting instruction, or to fault_resume
// when the program set it (a fault of a fetch has no instruction to skip).
typedef struct {
  uint32_t count, exception, cfsr, hfsr, bfar, mmfar, pc, xpsr;
} FaultSeen;
extern volatile FaultSeen fault_seen;
extern volatile uint32_t fault_resume;
void record_fault(uint32_t* frame, uint32_t exception);
#define FAULT_RECORDER(n)                                                                          \
  __attribute__((naked)) void exception_##n(void) {                                               \
    __asm volatile("tst lr, #4\n ite eq\n mrseq r0, msp\n mrsne r0, psp\n movs r1, #" #n "\n b record_fault"); \
  }
// Calls `address` (Thumb), where the fetch faults: the recorder resumes
// after the call.
void call_faulting(uint32_t address);
// How many times the program has started since power-on (a system reset
// starts it again; SRAM outside .data and .bss keeps its contents).
uint32_t boot_count(void);
// "name exception cfsr hfsr": what the last fault showed; pc_at checks its
// stacked PC (0: not checked). Clears the record.
void report_fault(const char* name, uint32_t pc_at);

static inline uint32_t get_ipsr(void) {
  uint32_t v;
  __asm volatile("mrs %0, ipsr" : "=r"(v));
  return v;
}
static inline void set_basepri(uint32_t v) { __asm volatile("msr basepri, %0" ::"r"(v) : "memory"); }
static inline void barrier(void) { __asm volatile("dsb\n isb" ::: "memory"); }
static inline void enable_irqs(void) { __asm volatile("cpsie i" ::: "memory"); }
static inline void disable_irqs(void) { __asm volatile("cpsid i" ::: "memory"); }

#endif
