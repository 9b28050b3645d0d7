// Start-up, vector table and output of the conformance programs.
#include "conformance.h"

extern uint32_t __data_load, __data_start, __data_end, __bss_start, __bss_end, __stack_top;
int main(void);

// Semihosting (ARM's "Semihosting for AArch32 and AArch64"): BKPT 0xAB with
// the operation in r0 and its argument in r1.
static int semihost(int op, const void* arg) {
  register int r0 __asm("r0") = op;
  register const void* r1 __asm("r1") = arg;
  __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}
enum { kSysWrite0 = 0x04, kSysExit = 0x18, kStoppedApplicationExit = 0x20026, kStoppedRunTimeError = 0x20023 };

#define ITM_PORT0 REG32(0xE0000000u)
#define ITM_PORT0_8 REG8(0xE0000000u)
#define ITM_TER REG32(0xE0000E00u)
#define ITM_TCR REG32(0xE0000E80u)

static void itm_write(const char* text) {
  if (!(ITM_TCR & 1u) || !(ITM_TER & 1u)) return;  // no debugger: nothing goes out
  for (; *text != '\0'; ++text) {
    while (ITM_PORT0 == 0) {
    }
    ITM_PORT0_8 = (uint8_t)*text;
  }
}

void print(const char* text) {
  itm_write(text);
  semihost(kSysWrite0, text);
}

static char* put_text(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}

static char* put_decimal(char* at, uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10u);
    value /= 10u;
  } while (value != 0);
  while (n > 0) *at++ = digits[--n];
  return at;
}

static char* put_hex(char* at, uint32_t value) {
  at = put_text(at, "0x");
  for (int shift = 28; shift >= 0; shift -= 4) *at++ = "0123456789abcdef"[(value >> shift) & 0xFu];
  return at;
}

static void line(const char* name, uint32_t value, int hex) {
  char text[64];
  char* at = put_text(text, name);
  *at++ = ' ';
  at = hex ? put_hex(at, value) : put_decimal(at, value);
  *at++ = '\n';
  *at = '\0';
  print(text);
}

void report(const char* name, uint32_t value) { line(name, value, 0); }
void report_hex(const char* name, uint32_t value) { line(name, value, 1); }

static volatile uint32_t events[32];
static volatile uint32_t event_count;

void log_event(uint32_t value) {
  if (event_count < 32) events[event_count] = value;
  ++event_count;
}
uint32_t log_count(void) { return event_count; }
uint32_t log_at(uint32_t index) { return events[index]; }

void report_log(const char* name) {
  char text[32 * 11 + 40];
  char* at = put_text(text, name);
  for (uint32_t i = 0; i < event_count && i < 32; ++i) {
    *at++ = ' ';
    at = put_decimal(at, events[i]);
  }
  *at++ = '\n';
  *at = '\0';
  print(text);
}

volatile FaultSeen fault_seen;
volatile uint32_t fault_resume;

void record_fault(uint32_t* frame, uint32_t exception) {
  fault_seen.count++;
  fault_seen.exception = exception;
  fault_seen.cfsr = SCB_CFSR;
  fault_seen.hfsr = SCB_HFSR;
  fault_seen.bfar = SCB_BFAR;
  fault_seen.mmfar = SCB_MMFAR;
  fault_seen.pc = frame[6];
  fault_seen.xpsr = frame[7];
  SCB_CFSR = fault_seen.cfsr;  // write 1 to clear
  SCB_HFSR = fault_seen.hfsr;
  if (fault_resume != 0) {
    frame[6] = fault_resume & ~1u;
    frame[7] |= 1u << 24;  // back in Thumb state
    fault_resume = 0;
  } else {
    const uint16_t first = *(const uint16_t*)frame[6];
    frame[6] += (first & 0xF800u) >= 0xE800u ? 4u : 2u;
  }
}

extern char after_faulting_call[];
__attribute__((noinline)) void call_faulting(uint32_t address) {
  fault_resume = (uint32_t)after_faulting_call;
  __asm volatile("blx %0\n .global after_faulting_call\n after_faulting_call:" ::"r"(address | 1u)
                 : "r0", "r1", "r2", "r3", "r12", "lr", "memory");
}

static uint32_t boot_magic __attribute__((section(".noinit"))), boots __attribute__((section(".noinit")));
uint32_t boot_count(void) {
  if (boot_magic != 0xB0075u) {
    boot_magic = 0xB0075u;
    boots = 0;
  }
  return ++boots;
}

void report_fault(const char* name, uint32_t pc_at) {
  char text[96];
  char* at = put_text(text, name);
  at = put_text(at, " exception ");
  at = put_decimal(at, fault_seen.count ? fault_seen.exception : 0);
  at = put_text(at, " cfsr ");
  at = put_hex(at, fault_seen.cfsr);
  at = put_text(at, " hfsr ");
  at = put_hex(at, fault_seen.hfsr);
  if (pc_at != 0) at = put_text(at, fault_seen.pc == (pc_at & ~1u) ? " pc ok" : " pc wrong");
  *at++ = '\n';
  *at = '\0';
  print(text);
  fault_seen.count = fault_seen.exception = fault_seen.cfsr = fault_seen.hfsr = 0;
}

void finish(void) {
  print("end\n");
  for (;;) semihost(kSysExit, (const void*)kStoppedApplicationExit);
}

void unexpected(void) {
  report("unexpected", get_ipsr());
  for (;;) semihost(kSysExit, (const void*)kStoppedRunTimeError);
}

// The compiler calls these for aggregate initialisation and copies.
void* memset(void* to, int value, unsigned n) {
  for (unsigned char* p = to; n-- > 0;) *p++ = (unsigned char)value;
  return to;
}
void* memcpy(void* to, const void* from, unsigned n) {
  unsigned char* d = to;
  for (const unsigned char* s = from; n-- > 0;) *d++ = *s++;
  return to;
}

void reset_entry(void) {
  for (uint32_t *from = &__data_load, *to = &__data_start; to < &__data_end;) *to++ = *from++;
  for (uint32_t* to = &__bss_start; to < &__bss_end;) *to++ = 0;
  main();
  finish();
}

#define HANDLER(n) void exception_##n(void) __attribute__((weak, alias("unexpected")));
HANDLER(2) HANDLER(3) HANDLER(4) HANDLER(5) HANDLER(6) HANDLER(7) HANDLER(8) HANDLER(9) HANDLER(10)
HANDLER(11) HANDLER(12) HANDLER(13) HANDLER(14) HANDLER(15) HANDLER(16) HANDLER(17) HANDLER(18) HANDLER(19)
HANDLER(20) HANDLER(21) HANDLER(22) HANDLER(23) HANDLER(24) HANDLER(25) HANDLER(26) HANDLER(27) HANDLER(28)
HANDLER(29) HANDLER(30) HANDLER(31) HANDLER(32) HANDLER(33) HANDLER(34) HANDLER(35) HANDLER(36) HANDLER(37)
HANDLER(38) HANDLER(39) HANDLER(40) HANDLER(41) HANDLER(42) HANDLER(43) HANDLER(44) HANDLER(45) HANDLER(46)
HANDLER(47) HANDLER(48) HANDLER(49) HANDLER(50) HANDLER(51) HANDLER(52) HANDLER(53) HANDLER(54) HANDLER(55)
HANDLER(56) HANDLER(57) HANDLER(58)

typedef void (*Vector)(void);
__attribute__((section(".vectors"), used)) const Vector vectors[59] = {
    (Vector)&__stack_top, reset_entry, exception_2, exception_3, exception_4, exception_5, exception_6,
    exception_7, exception_8, exception_9, exception_10, exception_11, exception_12, exception_13,
    exception_14, exception_15, exception_16, exception_17, exception_18, exception_19, exception_20,
    exception_21, exception_22, exception_23, exception_24, exception_25, exception_26, exception_27,
    exception_28, exception_29, exception_30, exception_31, exception_32, exception_33, exception_34,
    exception_35, exception_36, exception_37, exception_38, exception_39, exception_40, exception_41,
    exception_42, exception_43, exception_44, exception_45, exception_46, exception_47, exception_48,
    exception_49, exception_50, exception_51, exception_52, exception_53, exception_54, exception_55,
    exception_56, exception_57, exception_58};
