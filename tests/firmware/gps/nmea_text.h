// Helpers of the GPS tests: sentences with their checksum, and a readable
// form of the GNSS record for comparisons.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "gps/nmea.h"

namespace gpstest {

// "$" + body + "*" + the XOR of the body in two upper-case hex digits.
inline std::string withChecksum(const std::string& body) {
  std::uint8_t sum = 0;
  for (char c : body) {
    sum = static_cast<std::uint8_t>(sum ^ static_cast<std::uint8_t>(c));
  }
  char digits[4];
  std::snprintf(digits, sizeof digits, "%02X", sum);
  return "$" + body + "*" + digits;
}

// Every field of the record, in order, so a mismatch names the field.
inline std::string describe(const GnsData& g) {
  char text[256];
  std::snprintf(text, sizeof text,
                "valid=%u time=%02u:%02u:%02u.%02u date=%u/%u/%u status=%u "
                "lat=%u %u.%05u' ns=%u lon=%u %u.%05u' ew=%u fix=%u sats=%u known=%u rmc=%u utc=%u gn=%u "
                "gga=%u timely=%u",
                g.valid, g.hour, g.minute, g.second, g.centisecond, g.day, g.month, g.year, g.status, g.latDeg,
                g.latMin, static_cast<unsigned>(g.latMinFrac), g.latNS, g.lonDeg, g.lonMin,
                static_cast<unsigned>(g.lonMinFrac), g.lonEW, g.fixQuality, g.numSat, g.timeKnown, g.rmcCount,
                static_cast<unsigned>(g.utcSeconds), g.fromGn, static_cast<unsigned>(g.ggaTime), g.timely);
  return text;
}

}  // namespace gpstest
