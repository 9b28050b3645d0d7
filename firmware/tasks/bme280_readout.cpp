// Formats the latest readings of bme280 into LCD mail. The readings are
// single aligned words written by the sensor task; each is read whole.
#include "tasks/bme280_readout.h"

#include "board/devices.h"
#include "lib/printf_stdarg.h"
#include "tasks/display_mail.h"

namespace {

// Upper clamps, so both values keep two integer digits: 99.99.
constexpr int32_t kMaxTemperature = 9999;
constexpr uint32_t kMaxHumidity = 9999;
// LCD character code of the degree-Celsius glyph (custom glyph 0).
constexpr char kDegreeGlyph = 8;
// Integer part of the temperature is right-aligned in this many characters.
constexpr int kWholeWidth = 3;

// Row 1: " 23.45\x08,45.67%". The sign belongs to the integer part and is
// shown for every negative value, so -0.50 reads " -0.50". A value the
// sensor does not give reads as dashes in the same cells: " 23.45\x08,--.--%"
// on a BMP280, " --.--\x08,--.--%" without a sensor.
void sendClimateLine() {
  SC1602MailItem* item = allocSc1602Mail("wait message 1\n");
  if (item == nullptr) {
    return;
  }
  if (bme280.state != BME280::kMeasuring) {
    lib::sprintfBounded(item->str, sizeof item->str, " --.--%c,--.--%%", kDegreeGlyph);
    putSc1602Mail(item, kLcdClimate, kLcdNoCommand);
    return;
  }
  int32_t t = bme280.temperature;
  uint32_t h = bme280.humidity;
  if (t >= kMaxTemperature) {
    t = kMaxTemperature;  // no lower clamp: the sensor stops at -40 degrees
  }
  if (h >= kMaxHumidity) {
    h = kMaxHumidity;
  }
  const uint32_t magnitude = t < 0 ? 0u - static_cast<uint32_t>(t) : static_cast<uint32_t>(t);
  char whole[12];
  const int wholeLength = lib::sprintfBounded(whole, sizeof whole, t < 0 ? "-%u" : "%u", magnitude / 100);
  const int count = bme280.hasHumidity()
                        ? lib::sprintfBounded(item->str, sizeof item->str, "%3s.%02uc,%2u.%02u%%", whole,
                                              magnitude % 100, h / 100, h % 100)
                        : lib::sprintfBounded(item->str, sizeof item->str, "%3s.%02uc,--.--%%", whole, magnitude % 100);
  // The 'c' after the two fraction digits becomes the glyph: index 6 for
  // every value the sensor can report (-40.00 to 99.99).
  const int glyph = (wholeLength > kWholeWidth ? wholeLength : kWholeWidth) + 3;
  if (glyph < count) {
    item->str[glyph] = kDegreeGlyph;
  }
  putSc1602Mail(item, kLcdClimate, kLcdNoCommand);
}

// Row 2: "1013.25hPa", or "----.--hPa" without a sensor.
void sendPressureLine() {
  if (bme280.state != BME280::kMeasuring) {
    sendSc1602Text(kLcdPressure, kLcdNoCommand, "wait message 2\n", "----.--hPa");
    return;
  }
  const uint32_t p = bme280.pressure;
  sendSc1602Text(kLcdPressure, kLcdNoCommand, "wait message 2\n", "%4d.%02dhPa", p / 100, p % 100);
}

}  // namespace

void bme280DataSendLcd() {
  if (bme280.state != BME280::kMeasuring && bme280.state != BME280::kNoSensor) {
    return;
  }
  sendClimateLine();
  // Tried whether or not the first line got an item.
  sendPressureLine();
}
