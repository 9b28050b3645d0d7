// The environment readout: the sensor readings as LCD mail items.
#include <cstring>

#include "board/devices.h"
#include "firmware_fixture.h"
#include "tasks/bme280_readout.h"
#include "tasks/display_mail.h"

namespace timekeeping {
namespace {

class ReadoutTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    done = false;
  }

  // Runs the readout once in a task, with `held` LCD items taken
  // beforehand, then collects what it queued. `lcdTaking`: the LCD task
  // takes texts as they come.
  void readOnce(int held = 0, bool createQueue = true, bool lcdTaking = true) {
    boot([this, held, createQueue, lcdTaking] {
      if (createQueue) {
        createSc1602Mail();
        SC1602TakesTexts = lcdTaking;
      }
      createTask("clockTask", osPriorityNormal, [this, held] {
        // The held items are neither sent nor freed, so they shrink the pool without showing up in
        // lcd. A failed ASSERT in this lambda ends it early and leaves done false.
        for (int i = 0; i < held; ++i) {
          ASSERT_NE(osMailAlloc(SC1602MailHandle, 0), nullptr);
        }
        bme280DataSendLcd();
        for (;;) {
          // A timeout of 0 ends the loop at the first empty read instead of blocking the task.
          const osEvent event = osMailGet(SC1602MailHandle, 0);
          if (event.status != osEventMail) {
            break;
          }
          auto* item = static_cast<SC1602MailItem*>(event.value.p);
          // The terminator must lie inside the array, as the next line reads str as a C string.
          ASSERT_LT(std::strlen(item->str), sizeof item->str);
          lcd.push_back({now(), item->row, item->col, item->cmd, item->str});
          osMailFree(SC1602MailHandle, item);
        }
        done = true;
      });
    });
    runUntilMs(5);
    // An empty lcd alone could also mean that the readout blocked; done shows that it came back.
    ASSERT_TRUE(done);
  }

  static void setReadings(int32_t temperature, uint32_t humidity, uint32_t pressure) {
    bme280.state = BME280::kMeasuring;
    bme280.chipId = BME280::kChipIdBme280;
    bme280.temperature = temperature;
    bme280.humidity = humidity;
    bme280.pressure = pressure;
  }

  bool done = false;
};

struct ReadingCase {
  int32_t temperature;
  uint32_t humidity;
  uint32_t pressure;
  const char* climate;   // row 1; '@' stands for the degree glyph, code 8
  const char* pressureText;  // row 2
};

std::string withGlyph(const char* text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '@') {
      c = '\x08';
    }
  }
  return s;
}

// Numbers are padded to 6, 5 and 7 characters so the columns stay put. Temperature and humidity
// stop at 99.99 (12345 gives 99.99), but there is no lower clamp, so the smallest int32_t prints
// in full and widens the line.
TEST_F(ReadoutTest, ReadingsBecomeTheTwoLinesOfRowsOneAndTwo) {
  const ReadingCase cases[] = {
      {0, 0, 0, "  0.00@, 0.00%", "   0.00hPa"},
      {2345, 4567, 101325, " 23.45@,45.67%", "1013.25hPa"},
      {12345, 10000, 110000, " 99.99@,99.99%", "1100.00hPa"},  // clamped above
      {9999, 9999, 100000, " 99.99@,99.99%", "1000.00hPa"},
      {9998, 9998, 100001, " 99.98@,99.98%", "1000.01hPa"},
      {-550, 567, 99999, " -5.50@, 5.67%", " 999.99hPa"},
      {-50, 5, 30000, " -0.50@, 0.05%", " 300.00hPa"},  // the sign of a zero integer part
      {-4000, 100, 100, "-40.00@, 1.00%", "   1.00hPa"},
      {-9999, 0, 0, "-99.99@, 0.00%", "   0.00hPa"},
      // Far outside the sensor's range the texts still end inside the item.
      {-2147483647 - 1, 0, 4294967295u, "-21474836.48@, 0.00%", "42949672.95hPa"},
  };
  for (const ReadingCase& c : cases) {
    SCOPED_TRACE(c.climate);
    // GoogleTest calls SetUp once per test, so each row calls it again; otherwise lcd would keep
    // the previous row's two items and the size check would fail.
    SetUp();
    setReadings(c.temperature, c.humidity, c.pressure);
    readOnce();
    ASSERT_EQ(lcd.size(), 2u);
    EXPECT_EQ(lcd[0].text, withGlyph(c.climate));
    EXPECT_EQ(std::vector<int>({lcd[0].row, lcd[0].col, lcd[0].cmd}), std::vector<int>({1, 0, 0}));
    EXPECT_EQ(lcd[1].text, c.pressureText);
    EXPECT_EQ(std::vector<int>({lcd[1].row, lcd[1].col, lcd[1].cmd}), std::vector<int>({2, 0, 0}));
    // No output means that neither line had to print its wait message.
    EXPECT_TRUE(console.empty());
  }
}

// What the fitted sensor does not measure shows as dashes in its cells,
// whatever the readings hold.
TEST_F(ReadoutTest, WhatTheSensorDoesNotGiveIsDashes) {
  struct Case {
    const char* what;
    uint8_t state, chipId;
    const char* climate;
    const char* pressureText;
  } cases[] = {
      {"a BMP280: no humidity", BME280::kMeasuring, BME280::kChipIdBmp280, " 23.45@,--.--%", "1013.25hPa"},
      {"no sensor", BME280::kNoSensor, 0, " --.--@,--.--%", "----.--hPa"},
      {"a chip that is neither", BME280::kNoSensor, 0x61, " --.--@,--.--%", "----.--hPa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    setReadings(2345, 4567, 101325);
    bme280.state = c.state;
    bme280.chipId = c.chipId;
    readOnce();
    ASSERT_EQ(lcd.size(), 2u);
    EXPECT_EQ(lcd[0].text, withGlyph(c.climate));
    EXPECT_EQ(std::vector<int>({lcd[0].row, lcd[0].col}), std::vector<int>({1, 0}));
    EXPECT_EQ(lcd[1].text, c.pressureText);
    EXPECT_EQ(std::vector<int>({lcd[1].row, lcd[1].col}), std::vector<int>({2, 0}));
    EXPECT_TRUE(console.empty());
  }
}

TEST_F(ReadoutTest, NothingBeforeTheDriverIsMeasuring) {
  for (uint8_t state : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(state));
    SetUp();
    setReadings(2345, 4567, 101325);
    // Has to follow setReadings, which sets the state to 3.
    bme280.state = state;
    readOnce();
    EXPECT_TRUE(lcd.empty());
    EXPECT_TRUE(console.empty());
  }
}

struct ShortageCase {
  const char* what;
  bool queue;
  bool lcdTaking;
  int held;  // items already in use out of 8
  std::size_t queued;
  const char* console;
};

TEST_F(ReadoutTest, EachLineWithoutAnItemPrintsItsNoteAndTheOtherStillTries) {
  const ShortageCase cases[] = {
      {"one item free", true, true, 7, 1, "wait message 2\n"},
      {"queue full", true, true, 8, 0, "wait message 1\nwait message 2\n"},
      {"queue not created", false, true, 0, 0, "wait message 1\nwait message 2\n"},
      // Items wait in the queue while the LCD task is in its splash or a
      // command's pause: only a full queue refuses.
      {"LCD task in a wait", true, false, 0, 2, ""},
  };
  for (const ShortageCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    setReadings(2345, 4567, 101325);
    readOnce(c.held, c.queue, c.lcdTaking);
    ASSERT_EQ(lcd.size(), c.queued);
    if (c.queued == 1) {
      EXPECT_EQ(lcd[0].row, 1);
    }
    EXPECT_EQ(consoleText(), c.console);
  }
}

}  // namespace
}  // namespace timekeeping
