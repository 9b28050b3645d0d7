// End to end on the virtual board: the receiver model feeds USART2 and the
// DMA ring, and TaskUart, the only firmware task, frames and parses. After
// every epoch gns must hold the values written in that epoch's own RMC and
// GGA text (when they reach the parser intact), and the heap must be back
// at its level.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "board/main.h"
#include "board/stm32f1xx_it.h"
#include "cmsis_os.h"
#include "devices/gnss_receiver.h"
#include "gps/calendar.h"
#include "gps/nmea.h"
#include "gps/uart.h"
#include "hostport.h"
#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "mcu/peripherals.h"
#include "nmea_text.h"
#include "support/board_fixture.h"
#include "tasks/task_uart.h"

namespace {

using gpstest::describe;
using engine::Cycles;
using engine::kCoreHz;
using engine::msToCycles;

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

// A sentence of this type ("RMC", "GGA") that the framer hands on: checksum
// right, at most 128 characters.
bool reachesParser(const std::string& sentence, const char* type) {
  return sentence.size() > 6 && sentence[0] == '$' && sentence.compare(3, 3, type) == 0 && sentence.size() <= 128 &&
         sentence[sentence.size() - 3] == '*' &&
         devices::nmeaSentence(sentence.substr(1, sentence.size() - 4)) == sentence;
}

int number(const std::string& text, std::size_t at, std::size_t length) { return std::stoi(text.substr(at, length)); }

// Minute fraction in 0.00001' from the digits after the point (five used).
unsigned fraction(const std::string& digits) { return std::stoul((digits + "00000").substr(0, 5)); }

// The record after a parse of these sentences, from their text alone; the
// captures and the model send complete, well-formed fix sentences.
void expectAfter(const std::string& rmc, const std::string& gga, GnsData& g) {
  if (reachesParser(rmc, "RMC")) {
    const auto f = fields(rmc);
    ASSERT_GE(f.size(), 10u) << rmc;
    g.hour = number(f[1], 0, 2), g.minute = number(f[1], 2, 2), g.second = number(f[1], 4, 2);
    g.centisecond = number(f[1], 7, 2);
    g.status = f[2] == "A";
    g.latDeg = number(f[3], 0, 2), g.latMin = number(f[3], 2, 2), g.latMinFrac = fraction(f[3].substr(5));
    g.latNS = f[4] == "S";
    g.lonDeg = number(f[5], 0, 3), g.lonMin = number(f[5], 3, 2), g.lonMinFrac = fraction(f[5].substr(6));
    g.lonEW = f[6] == "W" ? 3 : 2;
    g.day = number(f[9], 0, 2), g.month = number(f[9], 2, 2), g.year = number(f[9], 4, 2);
    g.valid = g.status;
    g.timeKnown = 1;
    g.utcSeconds = secondsSince2000(g.year, g.month, g.day, g.hour, g.minute, g.second);
    g.fromGn = static_cast<std::uint8_t>((g.fromGn & ~1u) | (rmc.compare(1, 2, "GN") == 0 ? 1u : 0u));
    g.timely = 1;  // the logs' epochs fit the line: it pauses every second
    ++g.rmcCount;
  }
  if (reachesParser(gga, "GGA")) {
    const auto f = fields(gga);
    ASSERT_GE(f.size(), 8u) << gga;
    g.fixQuality = number(f[6], 0, 1);
    g.numSat = number(f[7], 0, 2);
    g.ggaTime = number(f[1], 0, 6);
    g.fromGn = static_cast<std::uint8_t>((g.fromGn & ~2u) | (gga.compare(1, 2, "GN") == 0 ? 2u : 0u));
  }
}

struct Snapshot {
  std::size_t epoch;
  GnsData gns;
  std::size_t freeHeap;
};

// A powered-up board running only TaskUart, with the receiver on USART2
// and PB4, and gns and the heap noted two ticks after every epoch.
class UartOnlyBoard : public support::BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    mcu::cpuCore().setHandler(DMA1_Channel6_IRQn, DMA1_Channel6_IRQHandler);
    mcu::cpuCore().setHandler(USART2_IRQn, USART2_IRQHandler);
    receiver = std::make_unique<devices::GnssReceiver>([](std::uint8_t b) { mcu::usart2Receive(b); },
                                                       pin(vboard::wiring::kPps));
    initial = gns;  // firmware statics outlive a board reset
  }
  void TearDown() override {
    receiver.reset();
    BoardFixture::TearDown();
  }

  // Runs until `end`; the receiver powers up once reception runs, so no
  // byte is lost, and the heap level is taken just before its first epoch.
  void run(Cycles end) {
    engine::Clock& clock = engine::boardClock();
    clock.scheduleAt(kPowerUp, [this] { receiver->start(); });
    clock.scheduleAt(kPowerUp + kCoreHz - msToCycles(1), [this] { heapLevel = xPortGetFreeHeapSize(); });
    receiver->onEpochComplete([this, &clock](const devices::GnssEpoch& e) {
      clock.scheduleAt(e.lastByteAt + msToCycles(2), [this, index = e.index] {
        snapshots.push_back({index, gns, xPortGetFreeHeapSize()});
      });
    });
    hostport::startReset(&bootUartOnly);
    const hostport::RunResult result = hostport::runUntil(end);
    ASSERT_EQ(result.reason, hostport::RunResult::Reason::kReachedTime) << hostport::haltMessage();
    EXPECT_EQ(mcu::misuseCount(), 0u);
    ASSERT_NE(heapLevel, 0u);
    EXPECT_EQ(xPortGetFreeHeapSize(), heapLevel);
  }

  // Every snapshot against the record the sentences of its epoch (and those
  // before) must have left.
  void expectSnapshots(const std::function<void(std::size_t, GnsData&)>& expectEpoch) {
    GnsData expected = initial;
    for (std::size_t k = 0; k < snapshots.size(); ++k) {
      SCOPED_TRACE("epoch " + std::to_string(k));
      ASSERT_EQ(snapshots[k].epoch, k);
      expectEpoch(k, expected);
      EXPECT_EQ(describe(snapshots[k].gns), describe(expected));
      EXPECT_EQ(snapshots[k].freeHeap, heapLevel);
    }
    EXPECT_EQ(expected.valid, 1) << "no epoch had a usable RMC";
  }

  static constexpr Cycles kPowerUp = msToCycles(10);
  std::unique_ptr<devices::GnssReceiver> receiver;
  std::vector<Snapshot> snapshots;
  std::size_t heapLevel = 0;
  GnsData initial{};
};

class Replay : public UartOnlyBoard, public ::testing::WithParamInterface<const char*> {};

TEST_P(Replay, GnsHoldsEachEpochsValuesAndTheHeapComesBack) {
  const devices::NmeaLog log = devices::NmeaLog::read(std::string(GPS_TEST_DATA_DIR "/") + GetParam());
  receiver->replay(log);
  const Cycles end = kPowerUp + 2 * kCoreHz + static_cast<Cycles>(log.epochs().back().atMs) * engine::kCyclesPerMs;
  run(end);
  ASSERT_TRUE(receiver->replayFinished());
  EXPECT_EQ(mcu::usart2LostBytes(), 0u);
  // Starting reception set the error interrupts; the task turned them off.
  EXPECT_EQ(USART2->CR1 & (USART_CR1_PEIE | USART_CR1_UE | USART_CR1_RE), USART_CR1_UE | USART_CR1_RE);
  EXPECT_EQ(USART2->CR3 & (USART_CR3_EIE | USART_CR3_DMAR), USART_CR3_DMAR);

  ASSERT_EQ(snapshots.size(), log.epochs().size());
  expectSnapshots([&](std::size_t k, GnsData& g) { expectAfter(log.epochs()[k].rmc, log.epochs()[k].gga, g); });
  if (std::string(GetParam()) == "neo-m8n.log") {
    EXPECT_EQ(console, "") << "a clean capture fails no checksum";
  }
}

INSTANTIATE_TEST_SUITE_P(RealCaptures, Replay, ::testing::Values("neo-m8n.log", "max-m8q.log"),
                         [](const auto& info) {
                           return std::string(info.param) == "neo-m8n.log" ? "NeoM8n" : "MaxM8q";
                         });

TEST_F(UartOnlyBoard, DamagedSentencesAndAnOverrunChangeNothing) {
  devices::GnssFaults faults;
  faults.checksumRate = 0.2;
  faults.overlongRate = 0.2;
  receiver->setFaults(faults);
  receiver->setSeed(5);
  // The fifth epoch arrives at once: more than the ring holds between reads.
  engine::boardClock().scheduleAt(kPowerUp + 4 * kCoreHz + msToCycles(500), [this] { receiver->burstNextEpoch(); });
  run(kPowerUp + 20 * kCoreHz + msToCycles(999));

  const auto& epochs = receiver->epochs();
  ASSERT_EQ(snapshots.size(), 20u);
  ASSERT_TRUE(epochs[4].burst);
  std::size_t damaged = 0;
  std::size_t badChecksums = 0;  // outside the overrun, each one is reported
  expectSnapshots([&](std::size_t k, GnsData& g) {
    damaged += !reachesParser(epochs[k].rmc, "RMC") + !reachesParser(epochs[k].gga, "GGA");
    if (!epochs[k].burst) {
      expectAfter(epochs[k].rmc, epochs[k].gga, g);
      badChecksums += epochs[k].badChecksums;
    }
  });
  EXPECT_GT(damaged, 4u) << "the faults hit RMC and GGA sentences";
  std::size_t reports = 0;
  for (std::size_t at = console.find("check sum ng\n"); at != std::string::npos;
       at = console.find("check sum ng\n", at + 1)) {
    ++reports;
  }
  EXPECT_GT(badChecksums, 0u);
  EXPECT_GE(reports, badChecksums);
}

}  // namespace
