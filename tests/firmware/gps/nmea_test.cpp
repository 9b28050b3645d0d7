// parseNmea, parseRMC and parseGGA: which sentences count, every field's
// condition and default, the number and minute-fraction rules.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "gps/nmea.h"
#include "gps_doubles.h"
#include "nmea_text.h"

namespace {

using gpsdouble::console;
using gpstest::describe;
using gpstest::withChecksum;

// A record no sentence below writes by accident: every field differs from
// what the sentences carry, and valid disagrees with status on purpose so
// that recomputing valid shows.
GnsData before() {
  GnsData g{};
  g.valid = 0;
  g.hour = 1;
  g.minute = 2;
  g.second = 3;
  g.centisecond = 4;
  g.day = 5;
  g.month = 6;
  g.year = 7;
  g.status = 1;
  g.latDeg = 11;
  g.latMin = 22;
  g.latMinFrac = 33333;
  g.latNS = 1;
  g.lonDeg = 44;
  g.lonMin = 55;
  g.lonMinFrac = 66666;
  g.lonEW = 3;
  g.fixQuality = 2;
  g.numSat = 9;
  return g;
}

// Parses a copy sized exactly to the text, so a read past its NUL is caught
// by the address sanitizer.
void parse(const std::string& sentence) {
  std::unique_ptr<char[]> copy(new char[sentence.size() + 1]);
  sentence.copy(copy.get(), sentence.size());
  copy[sentence.size()] = '\0';
  parseNmea(copy.get());
}

struct Case {
  const char* name;
  std::string sentence;
  std::function<void(GnsData&)> change;  // applied to before(): the expected record
};

void expectCases(const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    gns = before();
    console().clear();
    parse(k.sentence);
    GnsData expected = before();
    k.change(expected);
    EXPECT_EQ(describe(gns), describe(expected)) << k.name << ": " << k.sentence;
    EXPECT_EQ(console(), "") << k.name;
    EXPECT_EQ(gpsdouble::suspendDepth(), 0) << k.name;
  }
}

TEST(ParseRmc, FieldsConditionsAndDefaults) {
  expectCases({
      {"full sentence", withChecksum("GNRMC,123456.78,A,3539.12345,N,13945.67890,E,0.013,,010219,,,A"),
       [](GnsData& g) {
         g.hour = 12, g.minute = 34, g.second = 56, g.centisecond = 78;
         g.day = 1, g.month = 2, g.year = 19;
         g.status = 1, g.valid = 1;
         g.latDeg = 35, g.latMin = 39, g.latMinFrac = 12345, g.latNS = 0;
         g.lonDeg = 139, g.lonMin = 45, g.lonMinFrac = 67890, g.lonEW = 2;
       }},
      {"empty fields give the defaults and keep the position", "$GNRMC,,V,,,,,,,,,,N*4D",
       [](GnsData& g) {
         g.hour = 23, g.minute = 59, g.second = 59, g.centisecond = 0;
         g.day = 31, g.month = 12, g.year = 0;
         g.status = 0, g.valid = 0;
       }},
      {"lower-case letters", withChecksum("GNRMC,,v,3539.12345,n,13945.67890,e"),
       [](GnsData& g) {
         g.hour = 23, g.minute = 59, g.second = 59, g.centisecond = 0;
         g.status = 0, g.valid = 0;
         g.latDeg = 35, g.latMin = 39, g.latMinFrac = 12345, g.latNS = 0;
         g.lonDeg = 139, g.lonMin = 45, g.lonMinFrac = 67890, g.lonEW = 2;
       }},
      {"status X keeps status, valid follows it", "$GNRMC,120000.00,X",
       [](GnsData& g) { g.hour = 12, g.minute = 0, g.second = 0, g.centisecond = 0, g.valid = 1; }},
      {"no field at all still recomputes valid", "$GNRMC", [](GnsData& g) { g.valid = 1; }},
      {"time of five characters gives the default", "$GNRMC,12345,V",
       [](GnsData& g) { g.hour = 23, g.minute = 59, g.second = 59, g.centisecond = 0, g.status = 0; }},
      {"hex letter in the hour", "$GNRMC,1A3456.78",
       [](GnsData& g) { g.hour = 20, g.minute = 34, g.second = 56, g.centisecond = 78, g.valid = 1; }},
      // Hundredths past the field's end count 0; the next field is not read.
      {"time without hundredths", "$GNRMC,123456,99",
       [](GnsData& g) { g.hour = 12, g.minute = 34, g.second = 56, g.centisecond = 0, g.valid = 1; }},
      {"time with one hundredth digit", "$GNRMC,123456.7,99",
       [](GnsData& g) { g.hour = 12, g.minute = 34, g.second = 56, g.centisecond = 70, g.valid = 1; }},
      {"time ends the sentence", "$GNRMC,123456.",
       [](GnsData& g) { g.hour = 12, g.minute = 34, g.second = 56, g.centisecond = 0, g.valid = 1; }},
      {"date of the wrong length gives the default", "$GNRMC,,,,,,,,,0102190",
       [](GnsData& g) {
         g.hour = 23, g.minute = 59, g.second = 59, g.centisecond = 0;
         g.day = 31, g.month = 12, g.year = 0, g.valid = 1;
       }},
      {"sentence ending before the date keeps the date", "$GNRMC,235958.00,V",
       [](GnsData& g) { g.hour = 23, g.minute = 59, g.second = 58, g.centisecond = 0, g.status = 0; }},
      {"latitude with one fraction digit is ignored", "$GNRMC,,,3539.1,N",
       [](GnsData& g) { g.hour = 23, g.minute = 59, g.second = 59, g.centisecond = 0, g.latNS = 0, g.valid = 1; }},
      {"latitude without '.' at 4 is ignored", "$GNRMC,,,353912.345",
       [](GnsData& g) { g.hour = 23, g.minute = 59, g.second = 59, g.centisecond = 0, g.valid = 1; }},
      {"latitude with two and with seven fraction digits", "$GNRMC,,,3539.12,,13945.1234567",
       [](GnsData& g) {
         g.hour = 23, g.minute = 59, g.second = 59, g.centisecond = 0, g.valid = 1;
         g.latDeg = 35, g.latMin = 39, g.latMinFrac = 12000;
         g.lonDeg = 139, g.lonMin = 45, g.lonMinFrac = 12345;
       }},
      {"longitude with one fraction digit", "$GNRMC,,,,,13945.6",
       [](GnsData& g) {
         g.hour = 23, g.minute = 59, g.second = 59, g.centisecond = 0, g.valid = 1;
         g.lonDeg = 139, g.lonMin = 45, g.lonMinFrac = 60000;
       }},
      {"longitude degrees 999 kept in 8 bits", "$GNRMC,,,,,99945.0",
       [](GnsData& g) {
         g.hour = 23, g.minute = 59, g.second = 59, g.centisecond = 0, g.valid = 1;
         g.lonDeg = 231, g.lonMin = 45, g.lonMinFrac = 0;
       }},
      {"GPS-only talker is ignored", withChecksum("GPRMC,123456.78,A,3539.12345,N,13945.67890,E,0.013,,010219,,,A"),
       [](GnsData&) {}},
      {"the type is case-sensitive", "$gnrmc,123456.78,A", [](GnsData&) {}},
      {"the type is searched for past the start", "$GPTXT$GNRMC,235958.00,V",
       [](GnsData& g) { g.hour = 23, g.minute = 59, g.second = 58, g.centisecond = 0, g.status = 0; }},
      {"only six characters are compared", "$GNRMCX,123456.78,V",
       [](GnsData& g) { g.hour = 12, g.minute = 34, g.second = 56, g.centisecond = 78, g.status = 0; }},
  });
}

TEST(ParseGga, FixQualityAndSatellitesOnly) {
  expectCases({
      {"fix and satellites; time and position unused",
       withChecksum("GNGGA,171926.00,4404.14063,S,12118.85478,E,1,08,0.91,1147.2,M,-21.3,M,,"),
       [](GnsData& g) { g.fixQuality = 1, g.numSat = 8; }},
      {"one-digit satellite field and two-digit fix field are ignored", "$GNGGA,,,,,,12,8,,,,,,,*00",
       [](GnsData&) {}},
      {"empty fields are ignored", "$GNGGA,,,,,,,,99.99,,,,,,*48", [](GnsData&) {}},
      {"hex letter counts 10", "$GNGGA,,,,,,1,1A", [](GnsData& g) { g.fixQuality = 1, g.numSat = 20; }},
      {"GPS-only talker is ignored", withChecksum("GPGGA,171926.00,4404.14063,N,12118.85478,W,1,12,0.91,,,,,,"),
       [](GnsData&) {}},
  });
}

TEST(ParseNmea, SentenceOf128CharactersChangesOnlyValid) {
  // The longest sentence the framer hands on: every bounded scan of it fails.
  std::string body = "GNRMC,123456.78,A,3539.12345,N,13945.67890,E,0.013,,010219,,,A,";
  body += std::string(128 - 4 - body.size(), '0');
  const std::string sentence = withChecksum(body);
  ASSERT_EQ(sentence.size(), 128u);
  gns = before();
  console().clear();
  parse(sentence);
  GnsData expected = before();
  expected.valid = 1;
  EXPECT_EQ(describe(gns), describe(expected));
  EXPECT_EQ(console(), "mstr too longmstr too longmstr too long");
}

TEST(ParseNmea, RecordChangesOnlyUnderTheSchedulerLock) {
  // A reader copying gns under the lock (readGns) must never see a record
  // that a parse has only half written.
  for (const std::string& sentence :
       {withChecksum("GNRMC,123456.78,A,3539.12345,N,13945.67890,E,0.013,,010219,,,A"),
        withChecksum("GNGGA,171926.00,4404.14063,N,12118.85478,W,1,08,0.91,1147.2,M,-21.3,M,,")}) {
    SCOPED_TRACE(sentence);
    gns = before();
    gpsdouble::watchRecord();
    parse(sentence);
    EXPECT_NE(describe(gns), describe(before()));
    EXPECT_EQ(gpsdouble::recordChangesOutsideLock(), 0);
    GnsData copy{};
    readGns(&copy);
    EXPECT_EQ(describe(copy), describe(gns));
    EXPECT_EQ(gpsdouble::suspendDepth(), 0);
  }
}

}  // namespace
