// parseNmea, parseRMC and parseGGA: which sentences count, every field's
// condition and default, the number and minute-fraction rules.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gps/nmea.h"
#include "gps_doubles.h"
#include "nmea_text.h"

namespace {

using gpsdouble::console;
using gpstest::describe;
using gpstest::withChecksum;

// A record no sentence below writes by accident: every field differs from
// what the sentences carry, and valid disagrees with status on purpose so
// that recomputing valid shows. Its RMC and GGA came from GN, at 01:02:03.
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
  g.timeKnown = 0;
  g.rmcCount = 41;
  g.utcSeconds = 12345;
  g.fromGn = 3;
  g.ggaTime = 10203;
  return g;
}

// Parses a copy sized exactly to the text, so a read past its NUL is caught
// by the address sanitizer; the framer has found the line pausing.
void parse(const std::string& sentence) {
  sentenceTimely = 1;
  std::unique_ptr<char[]> copy(new char[sentence.size() + 1]);
  sentence.copy(copy.get(), sentence.size());
  copy[sentence.size()] = '\0';
  parseNmea(copy.get());
}

struct Case {
  std::string name;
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

// A clean sentence of the receiver with field `index` (0 = the type) set
// to `value`; a value of nullptr drops that field and all after it.
std::string sentenceWith(std::vector<std::string> f, std::size_t index, const char* value) {
  if (value == nullptr) {
    f.resize(index);
  } else {
    f[index] = value;
  }
  std::string body = f[0];
  for (std::size_t i = 1; i < f.size(); ++i) body += "," + f[i];
  return withChecksum(body);
}

std::string rmcWith(std::size_t index = 0, const char* value = "GNRMC") {
  return sentenceWith({"GNRMC", "123456.78", "A", "3539.12345", "N", "13945.67890", "E", "0.013", "", "010219", "",
                       "", "A"},
                      index, value);
}

std::string ggaWith(std::size_t index = 0, const char* value = "GNGGA") {
  return sentenceWith({"GNGGA", "171926.00", "4404.14063", "S", "12118.85478", "E", "1", "08", "0.91", "1147.2",
                       "M", "-21.3", "M", "", ""},
                      index, value);
}

// The UTC second 2019-02-01 12:34:56 of the clean RMC, counted from 2000.
constexpr uint32_t kCleanUtc = 602339696;

// What the clean RMC writes; every case below starts from it.
void cleanRmc(GnsData& g) {
  g.hour = 12, g.minute = 34, g.second = 56, g.centisecond = 78;
  g.day = 1, g.month = 2, g.year = 19;
  g.status = 1, g.valid = 1, g.timeKnown = 1, ++g.rmcCount;
  g.latDeg = 35, g.latMin = 39, g.latMinFrac = 12345, g.latNS = 0;
  g.lonDeg = 139, g.lonMin = 45, g.lonMinFrac = 67890, g.lonEW = 2;
  g.utcSeconds = kCleanUtc, g.fromGn |= 1, g.timely = 1;
}

// No time: the status V of a receiver that has none (or only its own
// default date) is kept, the time is not.
void noTime(GnsData& g) { g.status = 0, g.valid = 0, g.timeKnown = 0, g.utcSeconds = 0; }

void unchanged(GnsData&) {}

TEST(ParseRmc, TakesEveryFieldOfAWholeSentence) {
  std::vector<Case> cases = {
      {"full sentence", rmcWith(), cleanRmc},
      {"no time, no date, no fix: placeholder time, position kept", "$GNRMC,,V,,,,,,,,,,N*4D",
       [](GnsData& g) {
         g.hour = 23, g.minute = 59, g.second = 59, g.centisecond = 0;
         g.day = 31, g.month = 12, g.year = 0;
         noTime(g), ++g.rmcCount, g.timely = 1;
       }},
      {"a time without a date is no time", rmcWith(9, ""),
       [](GnsData& g) { cleanRmc(g), g.day = 31, g.month = 12, g.year = 0, g.timeKnown = 0, g.utcSeconds = 0; }},
      {"lower-case letters", withChecksum("GNRMC,123456.78,a,3539.12345,s,13945.67890,w,,,010219,,,d"),
       [](GnsData& g) { cleanRmc(g), g.latNS = 1, g.lonEW = 3; }},
      {"south and west", withChecksum("GNRMC,123456.78,A,3539.12345,S,13945.67890,W,0.013,,010219,,,A"),
       [](GnsData& g) { cleanRmc(g), g.latNS = 1, g.lonEW = 3; }},
      {"the leap second, after a month's last second",
       withChecksum("GNRMC,235960.00,A,3539.12345,N,13945.67890,E,0.013,,310119,,,A"),
       [](GnsData& g) {
         cleanRmc(g), g.hour = 23, g.minute = 59, g.second = 60, g.centisecond = 0, g.day = 31, g.month = 1;
         g.utcSeconds = 602294399;  // counted as 23:59:59
       }},
      {"time without hundredths", rmcWith(1, "123456"), [](GnsData& g) { cleanRmc(g), g.centisecond = 0; }},
      {"time with one hundredth digit", rmcWith(1, "123456.7"), [](GnsData& g) { cleanRmc(g), g.centisecond = 70; }},
      {"time ending in its point", rmcWith(1, "123456."), [](GnsData& g) { cleanRmc(g), g.centisecond = 0; }},
      {"one fraction digit and seven", withChecksum("GNRMC,123456.78,A,3539.1,N,13945.1234567,E,,,010219,,,A"),
       [](GnsData& g) { cleanRmc(g), g.latMinFrac = 10000, g.lonMinFrac = 12345; }},
      {"no position keeps the last one", withChecksum("GNRMC,123456.78,A,,,,,,,010219,,,A"),
       [](GnsData& g) {
         const GnsData old = g;
         cleanRmc(g);
         g.latDeg = old.latDeg, g.latMin = old.latMin, g.latMinFrac = old.latMinFrac, g.latNS = old.latNS;
         g.lonDeg = old.lonDeg, g.lonMin = old.lonMin, g.lonMinFrac = old.lonMinFrac, g.lonEW = old.lonEW;
       }},
      {"NMEA 2.1: no mode field", rmcWith(12, nullptr), cleanRmc},
      {"NMEA 4.10: the navigational status does not decide",
       withChecksum("GNRMC,123456.78,A,3539.12345,N,13945.67890,E,0.013,,010219,,,A,V"), cleanRmc},
      {"an empty mode field", rmcWith(12, ""), cleanRmc},
      {"the type is searched for past the start", "$GPTXT" + rmcWith(), cleanRmc},
      {"only six characters of the type are compared", rmcWith(0, "GNRMCX"), cleanRmc},
  };
  // The talker only names the source.
  for (const char* talker : {"GPRMC", "GLRMC", "GARMC", "GBRMC", "BDRMC", "GQRMC", "INRMC"}) {
    cases.push_back({std::string("talker ") + talker, rmcWith(0, talker), [](GnsData& g) {
                       cleanRmc(g), g.fromGn = 2;
                     }});
  }
  // Modes of a fix, and modes that count as status V.
  for (const char* mode : {"A", "D", "F", "R", "P"}) {
    cases.push_back({std::string("mode ") + mode, rmcWith(12, mode), cleanRmc});
  }
  for (const char* mode : {"N", "E", "M", "S"}) {
    cases.push_back({std::string("mode ") + mode + ", before the release: no time", rmcWith(12, mode), [](GnsData& g) {
                       cleanRmc(g), noTime(g);
                     }});
  }
  expectCases(cases);
}

TEST(ParseRmc, NotValidTimesOnlyFromTheReleaseOnAndBefore2080) {
  // A receiver without a fix may know the time from its own clock, or only
  // a default date of its start-up: those are never shown.
  auto notValidOn = [](uint8_t day, uint8_t month, uint8_t year, uint32_t utc) {
    return [=](GnsData& g) {
      cleanRmc(g), g.status = 0, g.valid = 0;
      g.day = day, g.month = month, g.year = year, g.utcSeconds = utc;
    };
  };
  expectCases({
      {"status V before the release", rmcWith(2, "V"), [](GnsData& g) { cleanRmc(g), noTime(g); }},
      {"status V on the release day", withChecksum("GNRMC,123456.78,V,3539.12345,N,13945.67890,E,,,010127,,,N"),
       notValidOn(1, 1, 27, 852122096)},
      {"mode N in 2079", withChecksum("GNRMC,123456.78,A,3539.12345,N,13945.67890,E,,,311279,,,N"),
       notValidOn(31, 12, 79, 2524566896u)},
      {"status V in 2080: SiRF's 1980 start", withChecksum("GNRMC,123456.78,V,3539.12345,N,13945.67890,E,,,010280,,,N"),
       [](GnsData& g) { cleanRmc(g), noTime(g), g.year = 80; }},
      {"a fix in 2099 is a time", rmcWith(9, "010299"),
       [](GnsData& g) { cleanRmc(g), g.year = 99, g.utcSeconds = 3126947696u; }},
  });
  // As the captures have them: a SiRF cold start (its 1980 default) and a
  // Garmin in simulator mode without a fix carry no time; the SiRF's first
  // fix does.
  struct Captured {
    const char* sentence;
    uint8_t timeKnown;
  };
  const Captured captured[] = {
      {"$GPRMC,235951.952,V,0000.0000,N,00000.0000,E,,0.00,050180,,,N*63", 0},
      {"$GPRMC,125106,V,3854.5087,N,07726.4523,W,0.0,0.0,241011,10.5,W,S*28", 0},
      {"$GPRMC,102523.342,A,4815.6883,N,01140.3675,E,0.00,0.00,210808,,,A*61", 1},
  };
  for (const Captured& c : captured) {
    gns = before();
    parse(c.sentence);
    EXPECT_EQ(gns.rmcCount, before().rmcCount + 1) << c.sentence;
    EXPECT_EQ(gns.timeKnown, c.timeKnown) << c.sentence;
  }
}

TEST(ParseRmc, RefusesTheWholeSentenceForOneBadField) {
  // Each sentence here has one fault; the record stays exactly as it was.
  expectCases({
      {"fewer fields than an RMC has", rmcWith(11, nullptr), unchanged},
      {"more fields than an RMC has",
       withChecksum("GNRMC,123456.78,A,3539.12345,N,13945.67890,E,0.013,,010219,,,A,V,X"), unchanged},
      {"only a time", withChecksum("GNRMC,123456.78,A"), unchanged},
      {"no field at all", "$GNRMC", unchanged},
      {"fields after the checksum are not fields", rmcWith(11, nullptr) + ",,A", unchanged},
      {"hex letter in the hour", rmcWith(1, "1A3456.78"), unchanged},
      {"time of five digits", rmcWith(1, "12345"), unchanged},
      {"time with something else than a point", rmcWith(1, "1234567"), unchanged},
      {"letter in the hundredths", rmcWith(1, "123456.7x"), unchanged},
      {"hour 24", rmcWith(1, "240000.00"), unchanged},
      {"minute 60", rmcWith(1, "126000.00"), unchanged},
      {"second 61", rmcWith(1, "123461.00"), unchanged},
      {"second 60 before 23:59", rmcWith(1, "123460.00"), unchanged},
      {"second 60 on a day that is not a month's last", rmcWith(1, "235960.00"), unchanged},
      {"status X", rmcWith(2, "X"), unchanged},
      {"no status", rmcWith(2, ""), unchanged},
      {"latitude without its point", rmcWith(3, "353912.345"), unchanged},
      {"latitude without fraction digits", rmcWith(3, "3539."), unchanged},
      {"letter in the latitude", rmcWith(3, "35F9.12345"), unchanged},
      {"latitude 91 degrees", rmcWith(3, "9100.00000"), unchanged},
      {"latitude minute 60", rmcWith(3, "3560.00000"), unchanged},
      {"hemisphere X", rmcWith(4, "X"), unchanged},
      {"latitude without its hemisphere", rmcWith(4, ""), unchanged},
      {"longitude 999 degrees", rmcWith(5, "99945.0"), unchanged},
      {"letter in the longitude fraction", rmcWith(5, "13945.6789A"), unchanged},
      {"hemisphere of two letters", rmcWith(6, "EW"), unchanged},
      {"date of seven digits", rmcWith(9, "0102190"), unchanged},
      {"letter in the date", rmcWith(9, "01021A"), unchanged},
      {"day 0", rmcWith(9, "000219"), unchanged},
      {"month 13", rmcWith(9, "011319"), unchanged},
      {"31 April", rmcWith(9, "310419"), unchanged},
      {"29 February of a common year", rmcWith(9, "290219"), unchanged},
      {"mode X", rmcWith(12, "X"), unchanged},
      {"mode of two letters", rmcWith(12, "AD"), unchanged},
      {"a maker's own sentence", rmcWith(0, "PGRMC"), unchanged},
      {"the type is case-sensitive", rmcWith(0, "gnrmc"), unchanged},
  });
}

TEST(ParseGga, FixQualityAndSatellitesOnly) {
  expectCases({
      {"fix and satellites; time and position unused", ggaWith(),
       [](GnsData& g) { g.fixQuality = 1, g.numSat = 8, g.ggaTime = 171926; }},
      {"no fix from a u-blox receiver", withChecksum("GNGGA,,,,,,0,00,99.99,,,,,,"),
       [](GnsData& g) { g.fixQuality = 0, g.numSat = 0, g.ggaTime = kNoGgaTime; }},
      {"empty fields keep the figures", ggaWith(6, ""), [](GnsData& g) { g.numSat = 8, g.ggaTime = 171926; }},
      {"one-digit satellite field, as MTK sends it", ggaWith(7, "4"),
       [](GnsData& g) { g.fixQuality = 1, g.numSat = 4, g.ggaTime = 171926; }},
      {"a single system's talker", ggaWith(0, "GPGGA"),
       [](GnsData& g) { g.fixQuality = 1, g.numSat = 8, g.ggaTime = 171926, g.fromGn = 1; }},
      {"a single system's GGA of the second GN's gave", ggaWith(1, "010203.00").replace(1, 2, "GP"), unchanged},
  });
  // Refused whole: the other figure of the sentence is not taken either.
  expectCases({
      {"three-digit satellite field", ggaWith(7, "108"), unchanged},
      {"two-digit fix field", ggaWith(6, "12"), unchanged},
      {"hex letters in the satellites", ggaWith(7, "1A"), unchanged},
      {"hex letter as fix quality", ggaWith(6, "F"), unchanged},
      {"fewer fields than a GGA has", ggaWith(14, nullptr), unchanged},
      {"fields after the checksum are not fields", ggaWith(8, nullptr) + ",,,,,,", unchanged},
      {"a maker's own sentence", ggaWith(0, "PGGGA"), unchanged},
  });
}

TEST(ParseNmea, WithinAnEpochGnIsKeptWhicheverTalkerComesFirst) {
  // A receiver that sends each type twice an epoch, from GN and from GPS
  // alone: GN's values stand.
  struct Step {
    std::string sentence;
    int rmcTaken;  // RMCs taken so far
    uint8_t numSat;
    uint8_t fromGn;
  };
  const std::string gpRmc = withChecksum("GPRMC,123456.00,A,3539.12345,N,13945.67890,E,,,010219,,,A");
  const std::string gpGga = withChecksum("GPGGA,123456.00,3539.12345,N,13945.67890,E,1,07,0.9,40.0,M,39.0,M,,");
  const std::string gnRmc = withChecksum("GNRMC,123456.00,A,3539.12345,N,13945.67890,E,,,010219,,,A");
  const std::string gnGga = withChecksum("GNGGA,123456.00,3539.12345,N,13945.67890,E,1,15,0.6,40.0,M,39.0,M,,");
  const std::string gpNext = withChecksum("GPRMC,123457.00,A,3539.12345,N,13945.67890,E,,,010219,,,A");
  const Step steps[] = {
      {gpRmc, 1, 0, 0},   // GPS alone first: taken
      {gpGga, 1, 7, 0},
      {gnRmc, 2, 7, 1},   // then GN's of the same second: taken over it
      {gnGga, 2, 15, 3},
      {gpRmc, 2, 15, 3},  // GPS alone again in that second: left out
      {gpGga, 2, 15, 3},
      {gpNext, 3, 15, 2},  // the next second from GPS alone: no GN to prefer
  };
  gns = GnsData{};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sentence);
    parse(step.sentence);
    EXPECT_EQ(gns.rmcCount, step.rmcTaken);
    EXPECT_EQ(gns.numSat, step.numSat);
    EXPECT_EQ(gns.fromGn, step.fromGn);
  }
}

TEST(ParseNmea, SentenceOf128CharactersChangesNothing) {
  // The longest sentence the framer hands on: every bounded scan of it fails.
  std::string body = "GNRMC,123456.78,A,3539.12345,N,13945.67890,E,0.013,,010219,,,A,";
  body += std::string(128 - 4 - body.size(), '0');
  const std::string sentence = withChecksum(body);
  ASSERT_EQ(sentence.size(), 128u);
  gns = before();
  console().clear();
  parse(sentence);
  EXPECT_EQ(describe(gns), describe(before()));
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
