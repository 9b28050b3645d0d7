// Measures the clock firmware on an emulated Cortex-M3: the instructions
// each pass of the clock task takes (counts 0 and 945 are the heavy ones),
// and the time from a PPS edge to the MAX7219 latching the new second.
//
// The firmware's clock task and LED task run as on the board. QEMU's
// netduino2 models little of the F103 beyond the core, so the rest is stood
// in for: a receiver task hands the parser one RMC after each pulse (a
// jump of a few seconds, its second RMC late, so that the clock takes the
// new time after count 945), the PPS edge is a timer interrupt of
// the emulated chip that calls the firmware's EXTI callback, and the LCD
// mail is taken and dropped (the LCD task would wait for a controller that
// is not there). With -icount shift=3 every instruction takes 8 ns of
// virtual time, and the emulated TIM2 counts virtual nanoseconds:
// instructions = ns / 8. cycle_estimate.py turns QEMU's trace of this
// image into cycles.
#include <cstdint>

#include "board/devices.h"
#include "board/main.h"
#include "board/tasks.h"
#include "gps/nmea.h"
#include "tasks/display_mail.h"
#include "semihosting.h"
#include "stm32f1/registers.h"

namespace {

using stm32f1::block;

// General-purpose timer as QEMU's STM32F2 model has it, counting virtual
// nanoseconds divided by PSC + 1.
struct EmulatedTimer {
  volatile std::uint32_t CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR;
};
EmulatedTimer& nsClock() { return block<EmulatedTimer>(0x40000000u); }    // TIM2, 32 bits
EmulatedTimer& ppsTimer() { return block<EmulatedTimer>(0x40000400u); }  // TIM3

constexpr std::uint32_t kNsPerInstruction = 8;  // -icount shift=3
constexpr std::uint32_t kCyclesPerTick = 72000;
constexpr std::uint16_t kWrapCount = 1000;
constexpr unsigned kPulses = 6;
// 600.06 ms: a kernel tick lasts 600 us here, so a pulse comes every
// 1000.1 ticks and lands at a new point of the tick each time.
constexpr std::uint32_t kPpsPrescaler = 59999, kPpsReload = 10000;
// The first pulse once the LED task has set its chip up (300 ms).
constexpr std::uint32_t kFirstPulseCounts = 5000;

std::uint32_t now() { return nsClock().CNT; }

struct Extremes {
  std::uint32_t passes = 0, min = UINT32_MAX, max = 0;
  void add(std::uint32_t v) {
    ++passes;
    min = v < min ? v : min;
    max = v > max ? v : max;
  }
};

Extremes countZero, count405, count555, count945, otherPasses, latchOfAll;
std::uint16_t otherWorstCount;
std::uint16_t msCount;
std::uint16_t nextCount;
std::uint32_t passStart;

volatile std::uint32_t pulseNs;
volatile unsigned pulses;
volatile bool awaitingLatch;

void write(const char* text) { semihosting::write(text); }

void write(std::uint32_t value) {
  char digits[11];
  write(semihosting::decimal(value, digits));
}

void line(const char* name, const Extremes& e, const char* unit) {
  write(name);
  write(": ");
  write(e.passes);
  write(" samples, ");
  write(e.min);
  write("..");
  write(e.max);
  write(unit);
  write("\n");
}

[[noreturn]] void report() {
  write("clock task passes, instructions (a 1 ms tick is 72000 cycles):\n");
  line("  count 0  ", countZero, " instructions");
  line("  count 405", count405, " instructions");
  line("  count 555", count555, " instructions");
  line("  count 945", count945, " instructions");
  line("  others   ", otherPasses, " instructions");
  write("  heaviest other pass: count ");
  write(otherWorstCount);
  write("\nPPS edge to the last MAX7219 frame of the new second latched:\n");
  line("  latency  ", latchOfAll, " instructions");
  write("  (in cycles: cycle_estimate.py, run by the target check)\n");
  const bool measured = countZero.passes > 0 && count945.passes > 0 && latchOfAll.passes > 0;
  // Instructions bound the cycles from below: a pass that already needs
  // more instructions than the goal's cycles cannot meet it.
  const std::uint32_t goal = kCyclesPerTick / 5;
  const bool fits = countZero.max < goal && count405.max < goal && count555.max < goal && count945.max < goal &&
                    otherPasses.max < goal;
  write(measured ? (fits ? "clock cost: measured\n" : "clock cost: a heavy pass exceeds 14400 instructions\n")
                 : "clock cost: nothing measured\n");
  semihosting::exit(measured && fits);
}

}  // namespace

extern "C" {

std::uint32_t __real_ulTaskNotifyTake(BaseType_t clear, TickType_t ticks);
osStatus __real_osDelayUntil(std::uint32_t* previous, std::uint32_t ms);

// A pass of the clock task runs from its notification wait to its delay.
std::uint32_t __wrap_ulTaskNotifyTake(BaseType_t clear, TickType_t ticks) {
  const std::uint32_t taken = __real_ulTaskNotifyTake(clear, ticks);
  if (osThreadGetId() == clockTaskHandle) {
    passStart = now();
    msCount = taken != 0u || nextCount >= kWrapCount ? 0 : nextCount;
  }
  return taken;
}

osStatus __wrap_osDelayUntil(std::uint32_t* previous, std::uint32_t ms) {
  if (osThreadGetId() == clockTaskHandle) {
    const std::uint32_t instructions = (now() - passStart) / kNsPerInstruction;
    if (pulses > 0) {
      switch (msCount) {
        case 0: countZero.add(instructions); break;
        case 405: count405.add(instructions); break;
        case 555: count555.add(instructions); break;
        case 945: count945.add(instructions); break;
        default:
          if (instructions > otherPasses.max) {
            otherWorstCount = msCount;
          }
          otherPasses.add(instructions);
      }
    }
    nextCount = static_cast<std::uint16_t>(msCount + 1u);
    if (pulses > kPulses) {
      report();
    }
  }
  return __real_osDelayUntil(previous, ms);
}

// The LED task's update ends with the eighth frame latched.
int __real__ZN7MAX721913updateDisplayEv(MAX7219* self);
int __wrap__ZN7MAX721913updateDisplayEv(MAX7219* self) {
  const int wait = __real__ZN7MAX721913updateDisplayEv(self);
  if (awaitingLatch) {
    awaitingLatch = false;
    latchOfAll.add((now() - pulseNs) / kNsPerInstruction);
  }
  return wait;
}

// The PPS edge: at the EXTI line's priority, straight into the callback.
void TIM3_IRQHandler(void) {
  ppsTimer().SR = 0;
  ppsTimer().ARR = kPpsReload;
  pulseNs = now();
  awaitingLatch = true;
  pulses = pulses + 1u;
  HAL_GPIO_EXTI_Callback(GPS_PPS_Pin);
}

}  // extern "C"

namespace {

void dropLcdItem(const SC1602MailItem&) {}

// The receiver's RMC of each pulse: (ticks after the pulse, UTC hhmmss,
// ddmmyy). The clock first takes the time, counts across local midnight
// into the new year, then the receiver jumps a few seconds on: the clock
// takes the new time when the next RMC agrees with it, which comes after
// count 945 of its second.
struct Told {
  std::uint32_t delay;
  const char* time;
  const char* date;
};
constexpr Told kTold[] = {{113, "145958", "311224"}, {113, "145959", "311224"}, {113, "150000", "010125"},
                          {113, "150005", "010125"}, {960, "150006", "010125"}, {113, "150007", "010125"},
                          {113, "150008", "010125"}};

void copyInto(char* to, const char* text) {
  while (*text != '\0') {
    *to++ = *text++;
  }
}

void receiver(void const*) {
  unsigned seen = 0;
  for (;;) {
    osDelay(1);
    if (pulses == seen || pulses > sizeof kTold / sizeof kTold[0]) {
      continue;
    }
    seen = pulses;
    const Told& told = kTold[seen - 1];
    osDelay(told.delay);
    char sentence[] = "$GNRMC,hhmmss.00,A,3541.12345,N,13945.67890,E,0.007,,ddmmyy,,,A*00";
    copyInto(sentence + 7, told.time);
    copyInto(sentence + 53, told.date);
    parseNmea(sentence);
  }
}

void lcdDrain(void const*) {
  createSc1602Mail();
  for (;;) {
    takeSc1602Mail(dropLcdItem);
  }
}

osThreadDef(lcdDrainTask, lcdDrain, osPriorityIdle, 0, 256);
osThreadDef(clockTask, TaskClock, osPriorityNormal, 0, 512);
osThreadDef(max7219Task, TaskMax7219, osPriorityBelowNormal, 0, 128);
osThreadDef(receiverTask, receiver, osPriorityIdle, 0, 256);

}  // namespace

int main() {
  // The core clock the firmware's clock set-up leaves (the emulated board's
  // own clock tree is another chip's): SysTick is loaded from it.
  SystemCoreClock = 72000000u;
  EmulatedTimer& clock = nsClock();
  clock.PSC = 0;
  clock.ARR = 0xFFFFFFFFu;
  clock.EGR = 1;
  clock.CR1 = 1;

  // Satellites and fix quality as a GGA would leave them; the RMCs bring
  // the rest.
  gns.fixQuality = 1;
  gns.numSat = 12;
  // A sensor that has measured, so count 405 posts both of its lines.
  bme280.state = 3;
  bme280.chipId = BME280::kChipIdBme280;
  bme280.temperature = -1234;
  bme280.pressure = 101325;
  bme280.humidity = 4567;

  EmulatedTimer& pps = ppsTimer();
  pps.PSC = kPpsPrescaler;
  pps.ARR = kFirstPulseCounts;  // the first pulse soon after start, then the period
  pps.EGR = 1;
  pps.SR = 0;
  pps.DIER = 1;
  pps.CR1 = 1;
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  HAL_NVIC_SetPriority(TIM3_IRQn, 5, 0);
  HAL_NVIC_EnableIRQ(TIM3_IRQn);

  // The board's creation order for these three.
  sc1602TaskHandle = osThreadCreate(osThread(lcdDrainTask), nullptr);
  clockTaskHandle = osThreadCreate(osThread(clockTask), nullptr);
  max7219TaskHandle = osThreadCreate(osThread(max7219Task), nullptr);
  osThreadCreate(osThread(receiverTask), nullptr);
  osKernelStart();
  for (;;) {
  }
}
