// The conformance programs (tests/cpu/conformance/): each one behaviour of
// the core or the chip, run on the emulated core and, where QEMU models
// that behaviour, under qemu-system-arm too. Each must print the transcript
// written here from the ARMv7-M Architecture Reference Manual, the
// Cortex-M3 manuals and RM0008, by semihosting and on ITM port 0 alike.
//
// A new program: its file in tests/cpu/conformance/ and its row below.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/machine.h"

namespace {

enum Where : unsigned {
  kCore = 1,  // the emulated core only: QEMU does not model it (no STM32F1 peripherals, no ITM,
              // late arrival taken as a nested entry, ...)
  kBoth = 3,  // the emulated core and QEMU: both must print the transcript
};

struct Program {
  const char* name;
  unsigned where;
  const char* expected;  // every line the program prints before its closing "end"
  // Bytes the receiver sends USART2 at 9600 baud 8N1 from 1 ms on, back to
  // back, each at the cycle its stop bit ends (core only).
  const char* usart2Rx = nullptr;
  // The violations the program makes on purpose, in order: a part of each
  // one's text, one a line. Any other violation fails it.
  const char* violations = nullptr;
};

const Program kPrograms[] = {
    // Same group: no pre-emption; a better group pre-empts at once; in a
    // group the lower sub-priority value first.
    {"priority_grouping", kBoth,
     "prigroup 5\n"
     "order 16 18 116 19 17\n"},
    {"basepri", kBoth,
     "pendsv_masked 0\n"
     "taken_under_mask 16\n"
     "after_basepri_max_0x80 0x00000050\n"
     "after_basepri_max_0x30 0x00000030\n"
     "pendsv_unmasked 1\n"
     "taken_after 16 17\n"},
    // By priority, then by number; IRQ3, pended by IRQ0's handler at the
    // lowest priority, chains on last.
    {"tail_chain", kBoth, "order 16 116 17 18 19\n"},
    {"systick_countflag", kBoth,
     "flag_at_start 0\n"
     "flag_seen 1\n"
     "flag_after_read 0\n"
     "flag_after_val_write 0\n"
     "reload 999\n"},
    {"exti_pending", kCore,
     "pr_masked_line 0x00000000\n"
     "pr 0x00000090\n"
     "nvic_exti4_pending 1\n"
     "nvic_exti9_5_pending 1\n"
     "pr_after_clear 0x00000010\n"
     "exti4_entries 1\n"
     "pr_end 0x00000000\n"},
    // Ten bytes into four: the ring holds I J G H, two left to the next
    // reload; the half-transfer flag rose after B, F, J, the full after D, H.
    {"dma_circular", kCore,
     "half_transfers 3\n"
     "full_transfers 2\n"
     "cndtr 2\n"
     "ring 0x48474a49\n",
     "ABCDEFGHIJ"},
    {"level_interrupts", kCore,
     "tim4_pending_after_icpr_flag_up 1\n"
     "tim4_pending_after_icpr_flag_down 0\n"
     "tim4_entries 4\n"
     "tim4_thread_between 0\n"
     "exti0_entries 3\n"
     "exti0_thread_between 0\n"
     "usart2_entries 3\n"
     "usart2_thread_between 0\n"
     "usart2_byte 0x00000041\n"
     "dma_entries 3\n"
     "dma_thread_between 0\n"
     "dma_byte 0x00000042\n",
     "AB"},
    {"it_block_cut", kBoth,
     "movne_before_boundary_ran 0\n"
     "movne_after_boundary_ran 0\n"
     "movne_after_svc_ran 0\n"
     "svc_handler_first_instruction_ran 1\n"
     "pendsv_handler_first_instruction_ran 1\n"},
    // NMI alone gets through; then PendSV and IRQ0 of equal priority, the
    // lower number first.
    {"faultmask", kBoth,
     "faultmask 1\n"
     "taken_under_faultmask 2\n"
     "taken_after 2 14 16\n"
     "faultmask_after_svc_return 0\n"},
    {"q_flag", kBoth,
     "q_after_saturation 1\n"
     "q_after_return_handler_cleared 1\n"
     "q_after_return_handler_set 0\n"},
    {"shcsr_active", kBoth,
     "shcsr_thread 0x00040000\n"
     "shcsr_in_svc 0x00040080\n"
     "shcsr_in_svc_pendsv_pending 0x00040080\n"
     "shcsr_in_pendsv 0x00040400\n"
     "shcsr_thread_after 0x00040000\n"},
    {"late_arrival", kCore,
     "systick_first_seen 1\n"
     "late_or_together_seen 1\n"
     "preempted_before_first_instruction 0\n"
     "preempted_or_after_seen 1\n"
     "lost 0\n"},
    {"wfi", kBoth,
     "ticks_after_three_wfi 3\n"
     "handler_runs_under_primask 0\n"
     "systick_pending 1\n"
     "handler_runs_after_cpsie 1\n"},
    // QEMU runs WFE as a NOP.
    {"wfe", kCore,
     "wfe_after_sev_went_on\n"
     "ticks_after_wfe 1\n"
     "ticks_under_primask_sevonpend 1\n"
     "systick_pending 1\n"
     "ticks_after_cpsie 2\n"},
    {"usage_faults", kBoth,
     "udf exception 6 cfsr 0x00010000 hfsr 0x00000000 pc ok\n"
     "quotient_untrapped 0\n"
     "div_untrapped exception 0 cfsr 0x00000000 hfsr 0x00000000\n"
     "quotient_trapped 0\n"
     "div_trapped exception 6 cfsr 0x02000000 hfsr 0x00000000 pc ok\n"
     "quotient_by_3 2\n"
     "load_untrapped 0x44332211\n"
     "ldr_untrapped exception 0 cfsr 0x00000000 hfsr 0x00000000\n"
     "load_trapped 0x5a5a5a5a\n"
     "ldr_trapped exception 6 cfsr 0x01000000 hfsr 0x00000000 pc ok\n"
     "load_aligned 0x77665544\n"
     "ldrd_unaligned 0x5a5a5a5a\n"
     "ldrd exception 6 cfsr 0x01000000 hfsr 0x00000000 pc ok\n"
     "stacked_t_bit 0\n"
     "invstate exception 6 cfsr 0x00020000 hfsr 0x00000000 pc ok\n"},
    {"fault_escalation", kBoth,
     "disabled exception 3 cfsr 0x00010000 hfsr 0x40000000 pc ok\n"
     "under_primask exception 3 cfsr 0x00010000 hfsr 0x40000000 pc ok\n"
     "in_more_urgent_handler exception 3 cfsr 0x00010000 hfsr 0x40000000 pc ok\n"
     "in_less_urgent_handler exception 6 cfsr 0x00010000 hfsr 0x00000000 pc ok\n"
     "back_in_svc_ipsr 11\n"},
    {"fetch_execute_never", kBoth,
     "fetch_peripheral exception 4 cfsr 0x00000001 hfsr 0x00000000 pc ok\n"
     "fetch_system exception 4 cfsr 0x00000001 hfsr 0x00000000 pc ok\n"},
    // QEMU's netduino2 (an F205) has memory at 0x60000000.
    {"bus_faults", kCore,
     "read_bfar 0x60000000\n"
     "read_nothing exception 5 cfsr 0x00008200 hfsr 0x00000000 pc ok\n"
     "fetch_nothing exception 5 cfsr 0x00000100 hfsr 0x00000000 pc ok\n"},
    {"vtor_garbage", kBoth,
     "cfsr 0x00020000\n"
     "hfsr 0x40000000\n"
     "stacked_pc_is_the_bad_vector 1\n"
     "stacked_t_bit 0\n"},
    {"sysreset", kBoth,
     "boots 2\n"
     "vtor 0x00000000\n"
     "pendsv_priority 0x00000000\n"
     "irq3_priority 0x00000000\n"
     "iser0 0x00000000\n"
     "basepri 0x00000000\n"
     "systick_ctrl 0x00000000\n"},
    {"sysreset_chip", kCore,
     "csr_flags_at_power_on 0x0c000000\n"
     "boots 2\n"
     "csr_flags_after_sysreset 0x14000000\n"
     "apb1enr 0x00000000\n"
     "apb2enr 0x00000000\n"
     "bkp_dr1 0x00001234\n"
     "bdcr_lseon 0x00000001\n"
     "gpioc_crh 0x44444444\n"},
    {"systick_val_zero", kBoth,
     "val_zero_seen 1\n"
     "countflag_at_zero 1\n"
     "val_after_zero 99\n"},
    // The peripherals (RM0008): QEMU has no STM32F1, so they run on the
    // emulated core alone. ORE and IDLE stay after a read of DR alone; SR
    // then DR clears them.
    {"usart_sr_dr", kCore,
     "dr_alone 0x00000041\n"
     "sr_after_dr_alone 0x00000018\n"
     "sr_after_sr_then_dr 0x00000000\n",
     "ABC"},
    {"usart_idle", kCore,
     "received 4\n"
     "idle_between 0\n"
     "idle_after_last 1\n"
     "idle_again 0\n",
     "ABCD"},
    {"exti_edge", kCore,
     "pr_masked 0x00000000\n"
     "pr_unmasked 0x00000050\n"
     "nvic_exti4 1\n"
     "nvic_exti9_5 1\n"
     "pr_after_falling_edges 0x00000050\n"
     "pr_cleared 0x00000000\n"},
    {"rtc_prescaler", kCore,
     "counter_ran_on 1\n"
     "secf_each_period 1\n"
     "counter_old_until_exit 1\n"
     "counter_after_exit 1000\n"},
    {"rtc_alarm", kCore,
     "alarms 1\n"
     "seconds_at_alarm 3\n"
     "alarms_later 1\n"
     "seconds_went_on 1\n"},
    {"bitband_sram", kBoth,
     "after_set_bit5 0x12340020\n"
     "after_clear_bit18 0x12300020\n"
     "read_bit5 1\n"
     "read_bit4 0\n"
     "read_bit28 1\n"},
    // One bit written to EXTI_PR through its alias clears both pending lines.
    {"bitband_peripheral", kCore,
     "apb2enr_iopben 0x00000008\n"
     "odr 0x00001000\n"
     "odr_bit12 1\n"
     "odr_bit11 0\n"
     "pr 0x00000090\n"
     "pr_after_one_bit 0x00000000\n"},
    {"signature", kCore,
     "flash_kb 64\n"
     "uid_reads_agree 1\n"
     "uid_set 1\n"
     "option_rdp 0x00005aa5\n"
     "option_user 0x000000ff\n"
     "dev_id 0x00000410\n"
     "dbgmcu_cr 0x00000807\n"},
    {"unmodelled", kCore,
     "spi1_cr1 0x00000000\n"
     "reserved 0x00000000\n"
     "usart2_past_gtpr 0x00000000\n"
     "boot_loader 0x00000000\n"
     "tpiu 0x00000000\n"
     "ran_on 1\n",
     nullptr,
     "read of SPI1 register 0x40013000, which is not modelled\n"
     "write to I2C1 register 0x40005400, which is not modelled\n"
     "read of reserved address 0x40023400\n"
     "read of register 0x4000441c, which is not modelled\n"
     "read of system memory at 0x1ffff000: the boot loader is not modelled\n"
     "read of TPIU register 0xe0040000, which is not modelled\n"},
    {"apb_narrow_writes", kCore,
     "odr_after_byte 0x00000101\n"
     "odr_after_upper_halfword 0x00000003\n"
     "byte1 0x000000a5\n"
     "halfword0 0x0000a55a\n"},
    {"rcc_startup", kCore,
     "hse_ready_ms 2\n"
     "lsi_ready_10us 8\n"
     "pll_lock_100us 2\n"
     "sws 2\n"},
    {"exti_event", kCore,
     "went_on_after_software_trigger\n"
     "woken_by_rtc_alarm_event\n"
     "pr 0x00000000\n"},
    // A handler that leaves UIF set runs again at once.
    {"tim4_level", kCore,
     "entries_after_first_update 3\n"
     "entries_after_third_update 5\n"},
};

void PrintTo(const Program& p, std::ostream* out) { *out << p.name; }

constexpr std::uint32_t kApplicationExit = 0x20026;

std::string elfPath(const std::string& name) { return std::string(CPU_CONFORMANCE_DIR) + "/" + name + ".elf"; }

class CoreConformance : public ::testing::TestWithParam<Program> {};
class QemuConformance : public ::testing::TestWithParam<Program> {};

TEST_P(CoreConformance, PrintsItsTranscript) {
  const Program& p = GetParam();
  engine::boardClock().reset();
  cpu::Options options;
  options.semihosting = true;
  options.stopAtFaults = false;  // faults go to the programs' handlers
  cpu::Machine machine(options);
  const cpu::ElfImage image = cpu::ElfImage::fromFile(elfPath(p.name));
  machine.load(image);
  std::string semihosted, itm;
  std::vector<cpu::Violation> violations;
  machine.setSemihostingSink([&](std::uint8_t c) { semihosted.push_back(static_cast<char>(c)); });
  machine.setConsoleSink([&](std::uint8_t c) { itm.push_back(static_cast<char>(c)); });
  machine.setViolationSink([&](const cpu::Violation& v) { violations.push_back(v); });
  std::vector<engine::Clock::EventId> bytes;
  engine::Cycles at = engine::msToCycles(1);
  for (const char* c = p.usart2Rx; c != nullptr && *c != '\0'; ++c, at += engine::kUartByteCycles9600) {
    bytes.push_back(engine::boardClock().scheduleAt(
        at, [&machine, b = static_cast<std::uint8_t>(*c)] { machine.usart2Receive(b); }));
  }
  // Two virtual seconds: every program ends long before.
  const cpu::Machine::Stop stop = machine.runUntil(engine::msToCycles(2000));
  EXPECT_EQ(stop, cpu::Machine::Stop::Exit) << (machine.fault() ? machine.fault()->describe() : "no exit in time");
  EXPECT_EQ(machine.exitReason().value_or(0), kApplicationExit);
  EXPECT_EQ(semihosted, std::string(p.expected) + "end\n");
  EXPECT_EQ(itm, semihosted) << "ITM port 0 and semihosting carry the same lines";
  for (engine::Clock::EventId id : bytes) engine::boardClock().cancel(id);  // those the run did not reach
  std::vector<std::string> expected;
  std::stringstream parts(p.violations != nullptr ? p.violations : "");
  for (std::string part; std::getline(parts, part);) expected.push_back(part);
  for (std::size_t i = 0; i < violations.size(); ++i) {
    if (i < expected.size() && violations[i].what.find(expected[i]) != std::string::npos) continue;
    ADD_FAILURE() << "violation at pc " << std::hex << violations[i].pc << ": " << violations[i].what;
  }
  EXPECT_GE(violations.size(), expected.size()) << "violations the program makes on purpose are missing";
}

// QEMU's own virtual time (-icount), so its run is the same on any host;
// the time-out only guards against a hang.
TEST_P(QemuConformance, PrintsItsTranscript) {
  const Program& p = GetParam();
  if (std::string(CPU_QEMU).empty()) GTEST_SKIP() << "qemu-system-arm not installed";
  const std::string command = std::string("timeout -k 5 60 ") + CPU_QEMU +
                              " -M netduino2 -nographic -monitor none -serial none"
                              " -semihosting-config enable=on,target=native -icount shift=3,align=off,sleep=off"
                              " -kernel " + elfPath(p.name) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "qemu: status " << status << "\n" << out;
  EXPECT_EQ(out, std::string(p.expected) + "end\n");
}

std::vector<Program> where(unsigned mask) {
  std::vector<Program> chosen;
  for (const Program& p : kPrograms)
    if ((p.where & mask) == mask) chosen.push_back(p);
  return chosen;
}

std::string programName(const ::testing::TestParamInfo<Program>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Programs, CoreConformance, ::testing::ValuesIn(where(kCore)), programName);
INSTANTIATE_TEST_SUITE_P(Programs, QemuConformance, ::testing::ValuesIn(where(kBoth)), programName);

// A program built without a row (or a row without its program) is a
// behaviour nobody checks.
TEST(ConformanceTable, HoldsEveryProgramBuilt) {
  std::set<std::string> built, listed;
  std::stringstream names(CPU_CONFORMANCE_PROGRAMS);  // the build's list, ',' between names
  for (std::string name; std::getline(names, name, ',');) built.insert(name);
  for (const Program& p : kPrograms) EXPECT_TRUE(listed.insert(p.name).second) << p.name << " listed twice";
  EXPECT_EQ(built, listed);
}

}  // namespace
