// The LCD task, the sensor task and the address scan on the virtual board,
// with the board's priorities, stack sizes and creation order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "devices/bme280_model.h"
#include "board/devices.h"
#include "board/main.h"
#include "driver_fixture.h"
#include "bus_monitor.h"
#include "kernel.h"
#include "devices/lcd_backpack.h"
#include "mcu/peripherals.h"
#include "tasks/bme280_readout.h"
#include "tasks/display_mail.h"
#include "tasks/task_bme280.h"
#include "tasks/task_sc1602.h"
#include "tasks/test_i2c.h"

namespace drivertest {
namespace {

using devices::Bme280Calibration;
using devices::Bme280Model;
using devices::LcdBackpack;

const TaskSpec kLcdTask{"sc1602Task", osPriorityIdle, [] { TaskSc1602(nullptr); }, 256};
const TaskSpec kSensorTask{"bme280Task", osPriorityIdle, [] { TaskBme280(nullptr); }, 160};

// Posts one LCD item at a moment of virtual time, as a producer would.
struct Post {
  double atMs;
  std::uint8_t row, col, cmd;
  const char* text;
};

TaskSpec producer(std::vector<Post> posts, std::shared_ptr<int> refused = std::make_shared<int>(0)) {
  return {"producer", osPriorityNormal, [posts, refused] {
            for (const Post& p : posts) {
              const double now = static_cast<double>(engine::boardClock().now()) / engine::kCyclesPerMs;
              if (p.atMs > now) osDelay(static_cast<std::uint32_t>(p.atMs - now));
              auto* item = static_cast<SC1602MailItem*>(osMailAlloc(SC1602MailHandle, osWaitForever));
              if (item == nullptr) {
                ++*refused;
                continue;
              }
              item->row = p.row;
              item->col = p.col;
              item->cmd = p.cmd;
              std::snprintf(item->str, sizeof item->str, "%s", p.text);
              osMailPut(SC1602MailHandle, item);
            }
          }};
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class TasksTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    backpack = std::make_unique<LcdBackpack>(pin(wiring::kLcdScl), pin(wiring::kLcdSda));
    sensor = std::make_unique<Bme280Model>(pin(wiring::kBmeScl), pin(wiring::kBmeSda), wiring::kSensorAddress);
    sensor->loadCalibration(Bme280Calibration::typical().toBlock());
    sensorBus = std::make_unique<I2cMonitor>(pin(wiring::kBmeScl), pin(wiring::kBmeSda));
  }
  void TearDown() override {
    EXPECT_EQ(devices::violationCount(*backpack), 0u);
    EXPECT_EQ(sensor->violations().count(), 0u);
    DriverTest::TearDown();
  }

  std::string row(int r) const { return trimmed(backpack->lcd().rowText(r)); }
  bool screenBlank() const {
    for (int r = 0; r < 4; ++r) {
      if (!row(r).empty()) return false;
    }
    return true;
  }

  std::unique_ptr<LcdBackpack> backpack;
  std::unique_ptr<Bme280Model> sensor;
  std::unique_ptr<I2cMonitor> sensorBus;
};

TEST_F(TasksTest, SplashStaysAboutFourSecondsThenTheScreenIsCleared) {
  boot([] {
    create(kLcdTask);
    create(kSensorTask);
    // One text between the sensor task's two commands, one after them.
    create(producer({{50, 2, 0, 0, "before"}, {3500, 3, 2, 0, "after"}}));
  });
  runToMs(3000);
  EXPECT_EQ(row(0), "SC2004+BME280+GPS");
  EXPECT_EQ(row(1), " GPS U-blox NEO-M8N");
  EXPECT_EQ(row(2), "   Morvandelquist");
  EXPECT_EQ(row(3).size(), 20u);
  EXPECT_EQ(row(3).substr(0, 6), "V1.0.0");
  EXPECT_TRUE(backpack->lcd().displayOn());
  EXPECT_FALSE(backpack->lcd().cursorOn());
  EXPECT_FALSE(backpack->lcd().blinkOn());

  // The splash pause of three seconds, then the display-on command and its
  // 100 ms, then the first text. The pause starts after the glyphs and the
  // splash, some 250 ms of standard-mode bus time.
  double textAt = 0;
  while (textAt == 0 && nowMs() < 3900) {
    runMs(5);
    if (row(2) != "   Morvandelquist") textAt = nowMs();
  }
  EXPECT_GT(textAt, 3150);
  EXPECT_LT(textAt, 3450);
  runMs(20);  // six characters
  EXPECT_EQ(row(2), "beforevandelquist") << "written on the splash, before the clear";
  double clearedAt = 0;
  while (clearedAt == 0 && nowMs() < 5000) {
    runMs(5);
    if (screenBlank()) clearedAt = nowMs();
  }
  EXPECT_GT(clearedAt, 4000);
  EXPECT_LT(clearedAt, 4500);
  runToMs(5500);
  EXPECT_EQ(row(0), "");
  EXPECT_EQ(row(2), "");
  EXPECT_EQ(row(3), "  after");
}

TEST_F(TasksTest, CommandsRunBeforeTheirTextAndTheirEffectLasts) {
  boot([] {
    create(kLcdTask);
    create(producer({{3200, 0, 0, 4, "ab"},
                     {3500, 1, 0, 0, "cd"},
                     {3800, 2, 0, 8, ""},
                     {4100, 3, 0, 3, "ef"},
                     {4400, 0, 5, 2, ""},
                     {4700, 3, 10, 1, "X"}}));
  });
  runToMs(3450);
  EXPECT_TRUE(backpack->lcd().cursorOn());
  EXPECT_FALSE(backpack->lcd().blinkOn());
  EXPECT_EQ(row(0), "ab2004+BME280+GPS");
  runToMs(3750);
  EXPECT_TRUE(backpack->lcd().cursorOn()) << "a plain item leaves the cursor on";
  EXPECT_EQ(row(1), "cdPS U-blox NEO-M8N");
  runToMs(4050);
  EXPECT_TRUE(backpack->lcd().blinkOn());
  runToMs(4350);
  EXPECT_EQ(row(3).substr(0, 6), "ef.0.0") << "an unknown command still writes its text";
  EXPECT_TRUE(backpack->lcd().blinkOn());
  runToMs(4650);
  EXPECT_TRUE(backpack->lcd().displayOn());
  EXPECT_FALSE(backpack->lcd().cursorOn());
  EXPECT_FALSE(backpack->lcd().blinkOn());
  EXPECT_EQ(backpack->lcd().cursorCell(), (std::pair<int, int>{0, 5}));
  // The clear item: one second, the clear, another second, then its text.
  runToMs(5600);
  EXPECT_EQ(row(0), "ab2004+BME280+GPS");
  runToMs(6000);
  EXPECT_TRUE(screenBlank());
  runToMs(6800);
  EXPECT_EQ(row(3), "          X");
}

// Items wait in the queue while the LCD task is in its splash or in a
// command's pauses, and are written in order after it; only a full queue
// refuses one.
TEST_F(TasksTest, TextsWaitInTheQueueWhileTheLcdTaskWaitsUntilItIsFull) {
  struct Send {
    double atMs;
    bool command;  // the clear, sent as the sensor task sends its commands
    bool taken;
  };
  std::vector<Send> sends = {
      {100, false, true},   // the splash is being written
      {3000, false, true},  // the splash pause
      {3500, false, true},  {3600, true, true},
      {3700, false, true},  // the clear's first pause
  };
  // During the clear's pause the clear item and one text hold two of the
  // eight items: six more fit, the seventh is refused.
  for (int i = 0; i < 7; ++i) sends.push_back({4000, false, i < 6});
  sends.push_back({5700, false, true});
  auto taken = std::make_shared<std::vector<bool>>();
  boot([sends, taken] {
    create(kLcdTask);
    create({"producer", osPriorityNormal, [sends, taken] {
              for (const Send& s : sends) {
                const double now = static_cast<double>(engine::boardClock().now()) / engine::kCyclesPerMs;
                osDelay(static_cast<std::uint32_t>(s.atMs > now ? s.atMs - now : 0));
                if (s.command) {
                  SC1602MailItem* item = allocSc1602Mail(nullptr);
                  taken->push_back(item != nullptr);
                  if (item == nullptr) continue;
                  item->str[0] = '\0';
                  putSc1602Mail(item, kLcdTime, kLcdClear);
                } else {
                  taken->push_back(sendSc1602Text(LcdField{3, 0}, kLcdNoCommand, nullptr, "at %d",
                                                  static_cast<int>(s.atMs)));
                }
              }
            }});
  });
  runToMs(3550);
  EXPECT_EQ(row(3), "at 3500gpsclock team") << "the splash's texts, written on it in order";
  runToMs(5590);
  EXPECT_TRUE(screenBlank()) << "the texts of the clear's pause wait for it";
  runToMs(6000);
  ASSERT_EQ(taken->size(), sends.size());
  for (std::size_t i = 0; i < sends.size(); ++i) {
    EXPECT_EQ((*taken)[i], sends[i].taken) << "send " << i << " at " << sends[i].atMs << " ms";
  }
  EXPECT_EQ(row(3), "at 5700") << "the last text, on the cleared screen";
}

TEST_F(TasksTest, LcdTaskGoesOnWithTheDisplayAbsent) {
  backpack->expander().setPresent(false);
  auto refused = std::make_shared<int>(0);
  std::vector<Post> posts;
  for (int i = 0; i < 40; ++i) posts.push_back({3200.0 + 10 * i, 1, 0, 0, "text"});
  boot([posts, refused] {
    create(kLcdTask);
    create(producer(posts, refused));
  });
  runToMs(3700);
  EXPECT_EQ(*refused, 0) << "every item was taken and freed";
  EXPECT_EQ(backpack->lcd().instructions(), 0u);
}

struct Received {
  double atMs;
  std::uint8_t row, col, cmd;
  std::string text;
};

// Takes LCD items from `fromMs` on and records them.
TaskSpec recorder(std::shared_ptr<std::vector<Received>> got, double fromMs = 0) {
  return {"recorder", osPriorityIdle, [got, fromMs] {
            if (fromMs > 0) osDelay(static_cast<std::uint32_t>(fromMs));
            for (;;) {
              const osEvent e = osMailGet(SC1602MailHandle, osWaitForever);
              if (e.status != osEventMail) continue;
              auto* item = static_cast<SC1602MailItem*>(e.value.p);
              got->push_back({static_cast<double>(engine::boardClock().now()) / engine::kCyclesPerMs, item->row, item->col,
                              item->cmd, item->str});
              osMailFree(SC1602MailHandle, item);
            }
          }};
}

TEST_F(TasksTest, SensorTaskEndsTheSplashThenStepsTheDriver) {
  sensor->setEnvironment(21.5, 1002.5, 40.0);
  auto got = std::make_shared<std::vector<Received>>();
  boot([got] {
    createSc1602Mail();
    // Items keep what their last use left: leave text in every block.
    SC1602MailItem* items[kSc1602MailItems];
    for (auto& item : items) {
      item = allocSc1602Mail(nullptr);
      std::strcpy(item->str, "stale");
      item->row = item->col = 9;
    }
    for (auto* item : items) osMailFree(SC1602MailHandle, item);
    create(kSensorTask);
    create(recorder(got));
  });
  runToMs(1050);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].cmd, kLcdDisplayOn);
  EXPECT_LT((*got)[0].atMs, 5);
  EXPECT_EQ((*got)[1].cmd, kLcdClear);
  EXPECT_NEAR((*got)[1].atMs, 100, 5);
  for (const Received& r : *got) {
    EXPECT_EQ(r.row, 0);
    EXPECT_EQ(r.col, 0);
    EXPECT_EQ(r.text, "");
  }
  EXPECT_EQ(bme280.state, 0);
  runToMs(1150);
  EXPECT_EQ(bme280.state, 1);
  runToMs(1650);
  EXPECT_EQ(bme280.state, 2);
  runToMs(1750);
  EXPECT_EQ(bme280.state, 3);
  runToMs(2650);
  EXPECT_EQ(bme280.temperature, 0) << "the first measurement comes a second after configuration";
  runToMs(6000);
  EXPECT_NEAR(bme280.temperature, 2150, 3);
  EXPECT_NEAR(bme280.pressure, 100250u, 5);
  EXPECT_NEAR(bme280.humidity, 4000u, 10);
  EXPECT_EQ(got->size(), 2u);
}

struct NoRoomCase {
  const char* name;
  bool createQueue;
  int fillers;  // items in the queue before the sensor task starts
  std::size_t commandsSent;
};
void PrintTo(const NoRoomCase& c, std::ostream* os) { *os << c.name; }

class SensorTaskNoRoomTest : public TasksTest, public ::testing::WithParamInterface<NoRoomCase> {};

TEST_P(SensorTaskNoRoomTest, SensorTaskCarriesOnWhenItsCommandsFindNoRoom) {
  const NoRoomCase& c = GetParam();
  auto got = std::make_shared<std::vector<Received>>();
  boot([&c, got] {
    if (c.createQueue) {
      createSc1602Mail();
      for (int i = 0; i < c.fillers; ++i) {
        SC1602MailItem* item = allocSc1602Mail(nullptr);
        std::strcpy(item->str, "fill");
        putSc1602Mail(item, kLcdTime, kLcdNoCommand);
      }
      create(recorder(got, 2500));
    }
    create(kSensorTask);
  });
  runToMs(2000);
  EXPECT_EQ(bme280.state, 3);
  runToMs(3000);
  ASSERT_EQ(got->size(), static_cast<std::size_t>(c.fillers) + c.commandsSent);
  std::size_t commands = 0;
  for (const Received& r : *got) commands += r.text != "fill";
  EXPECT_EQ(commands, c.commandsSent);
  if (c.commandsSent == 1) {
    EXPECT_EQ(got->back().cmd, kLcdDisplayOn);
  }
}

INSTANTIATE_TEST_SUITE_P(Queues, SensorTaskNoRoomTest,
                         ::testing::Values(NoRoomCase{"QueueFull", true, 8, 0}, NoRoomCase{"OneItemFree", true, 7, 1},
                                           NoRoomCase{"NoQueue", false, 0, 0}),
                         [](const ::testing::TestParamInfo<NoRoomCase>& info) { return std::string(info.param.name); });

TEST_F(TasksTest, SensorTaskGoesOnWithTheSensorAbsent) {
  sensor->setPresent(false);
  boot([] { create(kSensorTask); });
  runToMs(3000);
  EXPECT_EQ(bme280.state, BME280::kNoSensor);
  const std::size_t at3s = sensorBus->transfers().size();
  runToMs(6000);
  EXPECT_EQ(sensorBus->transfers().size(), at3s) << "the bus is left alone";
  EXPECT_EQ(console, "sensor: no BME280 or BMP280 answers\n");
  EXPECT_EQ(bme280.temperature, 0);
  EXPECT_EQ(bme280.pressure, 0u);
  EXPECT_EQ(bme280.humidity, 0u);
}

// The readout called as the clock task does, once a second at 405 ms.
TEST_F(TasksTest, SensorReadingsReachRowsOneAndTwo) {
  sensor->setEnvironment(23.45, 1013.25, 45.67);
  boot([] {
    create(kLcdTask);
    create(kSensorTask);
    create({"clock", osPriorityNormal, [] {
              osDelay(405);
              for (;;) {
                bme280DataSendLcd();
                osDelay(1000);
              }
            }});
  });
  runToMs(12000);
  EXPECT_EQ(backpack->lcd().rowText(1).substr(0, 14), " 23.45\x08,45.67%");
  EXPECT_EQ(row(2), "1013.25hPa");
  const devices::Hd44780Model::Glyph degreeC{0x18, 0x18, 0x07, 0x08, 0x08, 0x08, 0x07, 0x00};
  EXPECT_EQ(backpack->lcd().cellGlyph(1, 6), degreeC);
}

class ScanTest : public DriverTest {
 protected:
  // Boots the scan task as the board creates it, with its handle stored.
  void bootScan(bool withLcdTask) {
    boot([withLcdTask] {
      testI2cTaskHandle = create({"testI2cTask", osPriorityIdle, [] { StartTestI2CTask(nullptr); }, 256});
      if (withLcdTask) create(kLcdTask);
    });
  }
  static bool scanTaskExists() {
    for (std::size_t i = 0; i < kernel::taskCount(); ++i) {
      if (std::string(kernel::taskName(kernel::taskAt(i))) == "testI2cTask") return true;
    }
    return false;
  }
};

TEST_F(ScanTest, ReportsTheExpanderAndEndsItself) {
  LcdBackpack backpack(pin(wiring::kLcdScl), pin(wiring::kLcdSda));
  double endedAt = 0;
  mcu::itm().sink = [&](std::uint8_t b) {
    console += static_cast<char>(b);
    if (endedAt == 0 && console.find("scan end") != std::string::npos) endedAt = nowMs();
  };
  I2cMonitor monitor(pin(wiring::kLcdScl), pin(wiring::kLcdSda));
  bootScan(true);
  runToMs(1000);
  // The expander drives its port byte once it has acknowledged (D7..D4 are
  // what the HD44780 drives there with E, R/W and RS high); the probe takes
  // the byte and NACKs it, so the STOP gets through.
  const std::string traffic = monitor.text();
  EXPECT_TRUE(std::regex_search(traffic, std::regex("P S 4D- P S 4F\\+ [0-9A-F]{2}- P S 51- P")))
      << traffic.substr(0, 400);
  EXPECT_EQ(console,
            "-- I2C Address scan start --\n"
            "address found -> 0x27,  Please use slave address 0x4E for the SW_I2C class.\n"
            "-- I2C Address scan end --\n");
  EXPECT_FALSE(scanTaskExists());
  EXPECT_GT(endedAt, 0);
  EXPECT_LT(endedAt, 50) << "over before the LCD task's first transfer";
  EXPECT_EQ(trimmed(backpack.lcd().rowText(0)), "SC2004+BME280+GPS");
  EXPECT_EQ(devices::violationCount(backpack), 0u);
}

TEST_F(ScanTest, ProbesEveryAddressButGeneralCallOnAnEmptyBus) {
  I2cMonitor monitor(pin(wiring::kLcdScl), pin(wiring::kLcdSda));
  bootScan(false);
  runToMs(100);
  EXPECT_EQ(console, "-- I2C Address scan start --\n-- I2C Address scan end --\n");
  EXPECT_FALSE(scanTaskExists());
  std::vector<std::uint8_t> probed, expected;
  for (const auto& t : monitor.transfers()) {
    ASSERT_EQ(t.bytes.size(), 1u);
    EXPECT_FALSE(t.bytes[0].acked);
    probed.push_back(t.bytes[0].value);
  }
  for (int a = 1; a < 128; ++a) expected.push_back(static_cast<std::uint8_t>(a << 1 | 1));
  EXPECT_EQ(probed, expected);
  EXPECT_EQ(monitor.text().substr(0, 12), "S 03- P S 05");
}

}  // namespace
}  // namespace drivertest
