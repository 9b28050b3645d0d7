// End to end on the virtual board: a real receiver capture replayed by the
// receiver model through USART2 and the DMA ring, read by TaskUart as the
// only firmware task. After every epoch, gns must hold the values written
// in that epoch's own RMC and GGA text, and the heap must be back at its
// level.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "board/main.h"
#include "board/stm32f1xx_it.h"
#include "cmsis_os.h"
#include "gnss_receiver.h"
#include "gps/nmea.h"
#include "hostport.h"
#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "mcu/peripherals.h"
#include "nmea_text.h"
#include "tasks/task_uart.h"

namespace {

using gpstest::describe;
using sim::Cycles;

osThreadDef(uartOnly, TaskUart, osPriorityIdle, 0, 1024);

// The start-up steps the receive path needs, then the UART task alone.
void bootUartOnly() {
  // Zeroed as at reset: the handles remember the reception of an earlier run.
  huart2 = UART_HandleTypeDef{};
  hdma_usart2_rx = DMA_HandleTypeDef{};
  MX_DMA_Init();
  MX_USART2_UART_Init();
  osThreadCreate(osThread(uartOnly), nullptr);
  osKernelStart();
}

std::vector<std::string> fields(const std::string& sentence) {
  std::vector<std::string> out;
  std::stringstream in(sentence.substr(0, sentence.find('*')));
  for (std::string f; std::getline(in, f, ',');) out.push_back(f);
  return out;
}

bool usable(const std::string& sentence, const char* type) {
  return sentence.compare(0, 6, type) == 0 && sentence.size() > 4 && sentence[sentence.size() - 3] == '*' &&
         devices::nmeaSentence(sentence.substr(1, sentence.size() - 4)) == sentence;
}

int number(const std::string& text, std::size_t at, std::size_t length) { return std::stoi(text.substr(at, length)); }

// Minute fraction in 0.00001' from the digits after the point (five used).
unsigned fraction(const std::string& digits) { return std::stoul((digits + "00000").substr(0, 5)); }

// What the record must hold after an epoch, from the sentences' text: the
// captures hold complete, well-formed fix sentences.
void expectAfter(const devices::NmeaLogEpoch& epoch, GnsData& g) {
  if (usable(epoch.rmc, "$GNRMC")) {
    const auto f = fields(epoch.rmc);
    ASSERT_GE(f.size(), 10u) << epoch.rmc;
    g.hour = number(f[1], 0, 2), g.minute = number(f[1], 2, 2), g.second = number(f[1], 4, 2);
    g.centisecond = number(f[1], 7, 2);
    g.status = f[2] == "A";
    g.latDeg = number(f[3], 0, 2), g.latMin = number(f[3], 2, 2), g.latMinFrac = fraction(f[3].substr(5));
    g.latNS = f[4] == "S";
    g.lonDeg = number(f[5], 0, 3), g.lonMin = number(f[5], 3, 2), g.lonMinFrac = fraction(f[5].substr(6));
    g.lonEW = f[6] == "W" ? 3 : 2;
    g.day = number(f[9], 0, 2), g.month = number(f[9], 2, 2), g.year = number(f[9], 4, 2);
    g.valid = g.status;
  }
  if (usable(epoch.gga, "$GNGGA")) {
    const auto f = fields(epoch.gga);
    ASSERT_GE(f.size(), 8u) << epoch.gga;
    g.fixQuality = number(f[6], 0, 1);
    g.numSat = number(f[7], 0, 2);
  }
}

struct Snapshot {
  std::size_t epoch;
  GnsData gns;
  std::size_t freeHeap;
};

class Replay : public ::testing::TestWithParam<const char*> {};

TEST_P(Replay, GnsHoldsEachEpochsValuesAndTheHeapComesBack) {
  hostport::resetForTests();
  mcu::resetMcuForTests();
  mcu::cpuCore().setHandler(DMA1_Channel6_IRQn, DMA1_Channel6_IRQHandler);
  mcu::cpuCore().setHandler(USART2_IRQn, USART2_IRQHandler);
  std::string console;
  mcu::itm().sink = [&](std::uint8_t b) { console += static_cast<char>(b); };

  const devices::NmeaLog log = devices::NmeaLog::read(std::string(GPS_TEST_DATA_DIR "/") + GetParam());
  devices::GnssReceiver receiver([](std::uint8_t b) { mcu::usart2Receive(b); }, mcu::pin('B', 4));
  receiver.replay(log);

  sim::Clock& clock = sim::boardClock();
  // The receiver powers up once reception runs, so no byte is lost.
  const Cycles powerUp = sim::msToCycles(10);
  std::size_t heapLevel = 0;
  clock.scheduleAt(powerUp, [&] { receiver.start(); });
  clock.scheduleAt(powerUp + sim::kCoreHz - sim::msToCycles(1), [&] { heapLevel = xPortGetFreeHeapSize(); });
  std::vector<Snapshot> snapshots;
  receiver.onEpochComplete([&](const devices::GnssEpoch& e) {
    // Two ticks later the UART task has framed and parsed the last bytes.
    clock.scheduleAt(e.lastByteAt + sim::msToCycles(2), [&, index = e.index] {
      snapshots.push_back({index, gns, xPortGetFreeHeapSize()});
    });
  });
  const GnsData initial = gns;  // firmware statics outlive a board reset

  hostport::startReset(&bootUartOnly);
  Cycles end = powerUp + sim::kCoreHz;
  for (std::size_t e = 1; e < log.epochs().size(); ++e) end += log.secondsBefore(e) * sim::kCoreHz;
  const hostport::RunResult run = hostport::runUntil(end + sim::kCoreHz);
  ASSERT_EQ(run.reason, hostport::RunResult::Reason::kReachedTime) << hostport::haltMessage();
  ASSERT_TRUE(receiver.replayFinished());

  EXPECT_EQ(mcu::usart2LostBytes(), 0u);
  EXPECT_EQ(mcu::misuseCount(), 0u);
  ASSERT_NE(heapLevel, 0u);
  ASSERT_EQ(snapshots.size(), log.epochs().size());
  GnsData expected = initial;
  for (std::size_t k = 0; k < snapshots.size(); ++k) {
    SCOPED_TRACE(log.epochs()[k].rmc);
    ASSERT_EQ(snapshots[k].epoch, k);
    expectAfter(log.epochs()[k], expected);
    EXPECT_EQ(describe(snapshots[k].gns), describe(expected)) << "epoch " << k;
    EXPECT_EQ(snapshots[k].freeHeap, heapLevel) << "epoch " << k;
  }
  EXPECT_EQ(expected.valid, 1);
  EXPECT_EQ(xPortGetFreeHeapSize(), heapLevel);
  if (std::string(GetParam()) == "neo-m8n.log") {
    EXPECT_EQ(console, "") << "a clean capture fails no checksum";
  }
}

INSTANTIATE_TEST_SUITE_P(RealCaptures, Replay, ::testing::Values("neo-m8n.log", "max-m8q.log"),
                         [](const auto& info) { return std::string(info.param).substr(0, 7) == "neo-m8n" ? "NeoM8n" : "MaxM8q"; });

}  // namespace
