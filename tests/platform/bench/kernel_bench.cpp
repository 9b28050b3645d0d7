// How fast the host kernel runs a task set shaped like the clock firmware's:
// one task at a 1 ms period with high priority, five idle-priority tasks
// that work a little and sleep 1 ms, and one task blocked on a mailbox that
// the periodic task feeds every 10 ms. Prints virtual seconds per wall second.
//
// Usage: kernel_bench [virtual seconds, default 1800: half an hour, most of
// a wall second, long enough for a steady figure]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cmsis_os.h"
#include "hostport.h"
#include "mcu/charge.h"
#include "engine/clock.h"

namespace {

osMailQId box = nullptr;
unsigned long long received = 0;

void periodic(const void*) {
  TickType_t previous = xTaskGetTickCount();
  for (unsigned n = 0;; ++n) {
    mcu::charge(400);
    if (n % 10 == 0) {
      if (auto* item = static_cast<unsigned*>(osMailAlloc(box, 0))) {
        *item = n;
        osMailPut(box, item);
      }
    }
    osDelayUntil(&previous, 1);
  }
}

void worker(const void*) {
  for (;;) {
    mcu::charge(1500);
    osDelay(1);
  }
}

void consumer(const void*) {
  osMailQDef(mail, 4, unsigned);
  box = osMailCreate(osMailQ(mail), nullptr);
  for (;;) {
    osEvent event = osMailGet(box, osWaitForever);
    if (event.status == osEventMail) {
      ++received;
      mcu::charge(2000);
      osMailFree(box, event.value.p);
    }
  }
}

void resetMain() {
  static const osThreadDef_t consumerDef{"consumer", consumer, osPriorityBelowNormal, 0, 256};
  static const osThreadDef_t periodicDef{"periodic", periodic, osPriorityNormal, 0, 256};
  static const osThreadDef_t workerDef{"worker", worker, osPriorityIdle, 0, 128};
  osThreadCreate(&consumerDef, nullptr);
  osThreadCreate(&periodicDef, nullptr);
  for (int i = 0; i < 5; ++i) osThreadCreate(&workerDef, nullptr);
  osKernelStart();
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 1800;
  if (argc > 1) {
    char* end = nullptr;
    seconds = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || seconds <= 0) {
      std::fprintf(stderr, "kernel_bench: virtual seconds must be a positive whole number, not \"%s\"\n", argv[1]);
      return 2;
    }
  }
  hostport::startReset(resetMain);
  auto start = std::chrono::steady_clock::now();
  hostport::RunResult result = hostport::runUntil(engine::msToCycles(1000 * static_cast<std::uint64_t>(seconds)));
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  if (result.reason != hostport::RunResult::Reason::kReachedTime) {
    std::fprintf(stderr, "kernel_bench: the run stopped: %s\n", hostport::haltMessage().c_str());
    return 1;
  }
  std::printf("virtual seconds: %ld, wall seconds: %.3f, mails received: %llu\n", seconds, wall.count(), received);
  std::printf("virtual seconds per wall second: %.0f\n", static_cast<double>(seconds) / wall.count());
  return 0;
}
