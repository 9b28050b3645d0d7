// The receiver model: epoch timing at line rate, PPS, sentence content per
// fix state, faults, and log replay.
#include "devices/gnss_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using devices::GnssConfig;
using devices::GnssFix;
using devices::GnssReceiver;
using devices::nmeaSentence;
using engine::Cycles;
using engine::kCoreHz;
using engine::msToCycles;

struct Byte {
  Cycles at;
  char c;
};

// A receiver on a fresh board clock, with everything it puts out recorded.
class Receiver : public ::testing::Test {
 protected:
  void SetUp() override { engine::boardClock().reset(); }
  void TearDown() override {
    receiver.reset();
    engine::boardClock().reset();
  }

  GnssReceiver& make(GnssConfig config = {}) {
    receiver = std::make_unique<GnssReceiver>(
        [this](std::uint8_t b) { bytes.push_back({engine::boardClock().now(), static_cast<char>(b)}); }, pps, config);
    return *receiver;
  }
  static void runUntil(Cycles at) {
    while (engine::boardClock().nextEventAt() <= at) {
      engine::boardClock().advanceToNextEvent();
    }
  }
  std::string text() const {
    std::string s;
    for (const Byte& b : bytes) s += b.c;
    return s;
  }
  // Received lines (without CR LF).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = text();
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find("\r\n", at);
      if (end == std::string::npos) break;
      out.push_back(all.substr(at, end - at));
      at = end + 2;
    }
    return out;
  }

  engine::Net pps{"pps"};
  std::vector<Byte> bytes;
  std::vector<std::pair<Cycles, bool>> edges;
  std::unique_ptr<GnssReceiver> receiver;

 public:
  Receiver() {
    pps.addListener([this](bool level, Cycles at) { edges.push_back({at, level}); });
  }
};

// The record of epochs is a window of the latest: a run of hours keeps its
// memory, and the window's epochs still get their line timing.
TEST_F(Receiver, KeepsOnlyTheLatestEpochs) {
  const std::size_t kept = GnssReceiver::kEpochsKept, extra = 5;
  make().start();
  runUntil(static_cast<Cycles>(kept + extra) * kCoreHz + msToCycles(999));
  ASSERT_EQ(receiver->epochs().size(), kept);
  EXPECT_EQ(receiver->counters().epochs, kept + extra);
  EXPECT_EQ(receiver->epochs().front().index, extra);
  EXPECT_EQ(receiver->epochs().back().index, kept + extra - 1);
  EXPECT_EQ(receiver->epochs().back().ppsAt, (kept + extra) * kCoreHz);
  EXPECT_TRUE(receiver->epochs().back().complete);
  EXPECT_EQ(receiver->epochs().back().firstByteAt, receiver->epochs().back().ppsAt + msToCycles(40));
}

TEST(NmeaSentence, ChecksumOfARealSentence) {
  EXPECT_EQ(nmeaSentence("GNVTG,,T,,M,0.117,N,0.216,K,A"), "$GNVTG,,T,,M,0.117,N,0.216,K,A*3F");
  EXPECT_EQ(nmeaSentence("GNRMC,,V,,,,,,,,,,N"), "$GNRMC,,V,,,,,,,,,,N*4D");
}

TEST_F(Receiver, EpochsFollowThePpsAtLineRateWellInsideTheSecond) {
  GnssConfig config;
  config.satellites = 24;  // the longest epoch the model sends
  make(config).start();
  runUntil(3 * kCoreHz + msToCycles(999));

  const std::vector<std::pair<Cycles, bool>> expectedEdges = {
      {1 * kCoreHz, true}, {1 * kCoreHz + msToCycles(100), false}, {2 * kCoreHz, true},
      {2 * kCoreHz + msToCycles(100), false}, {3 * kCoreHz, true}, {3 * kCoreHz + msToCycles(100), false}};
  EXPECT_EQ(edges, expectedEdges);

  ASSERT_EQ(receiver->epochs().size(), 3u);
  std::size_t b = 0;
  for (const devices::GnssEpoch& e : receiver->epochs()) {
    SCOPED_TRACE("epoch " + std::to_string(e.index));
    EXPECT_EQ(e.ppsAt, (e.index + 1) * kCoreHz);
    EXPECT_EQ(e.firstByteAt, e.ppsAt + msToCycles(40));
    EXPECT_TRUE(e.complete);
    EXPECT_LT(e.lastByteAt - e.ppsAt, msToCycles(900));
    EXPECT_EQ(e.lastByteAt - e.firstByteAt, (e.bytes - 1) * engine::kUartByteCycles9600);
    // Every byte exactly one character time after the one before.
    for (std::size_t k = 1; k < e.bytes; ++k) {
      ASSERT_EQ(bytes[b + k].at - bytes[b + k - 1].at, engine::kUartByteCycles9600) << "byte " << k;
    }
    b += e.bytes;
  }
  EXPECT_EQ(b, bytes.size());
}

TEST_F(Receiver, SentencesInReceiverOrderWithGoodChecksums) {
  GnssConfig config;
  config.satellites = 11;  // 6 GPS and 5 GLONASS: two GSV sentences each
  make(config).start();
  runUntil(2 * kCoreHz - 1);

  std::vector<std::string> types;
  for (const std::string& line : lines()) {
    ASSERT_GE(line.size(), 9u);
    const std::string body = line.substr(1, line.size() - 4);
    EXPECT_EQ(nmeaSentence(body), line);
    EXPECT_LE(line.size() + 2, 82u) << line;
    types.push_back(line.substr(1, 5));
  }
  const std::vector<std::string> expected = {"GNRMC", "GNVTG", "GNGGA", "GNGSA", "GNGSA", "GPGSV",
                                             "GPGSV", "GLGSV", "GLGSV", "GNGLL"};
  EXPECT_EQ(types, expected);
  ASSERT_EQ(receiver->epochs().size(), 1u);
  EXPECT_EQ(receiver->epochs()[0].rmc, lines()[0]);
  EXPECT_EQ(receiver->epochs()[0].gga, lines()[2]);
}

TEST_F(Receiver, ContentPerFixStateAndCalendar) {
  struct Case {
    const char* name;
    std::int64_t startUtc;
    double lat, lon;
    GnssFix fix;
    std::string rmc, gga;
    bool pps;
  };
  const Case cases[] = {
      {"fix, year end", 1577804399 /* 2019-12-31 14:59:59 */, 35.68539, 139.75, GnssFix::Fix,
       nmeaSentence("GNRMC,150000.00,A,3541.12340,N,13945.00000,E,0.013,,311219,,,A"),
       nmeaSentence("GNGGA,150000.00,3541.12340,N,13945.00000,E,1,08,0.91,40.0,M,39.5,M,,"), true},
      {"fix, south-west, leap day", 1582934399 /* 2020-02-28 23:59:59 */, -33.5, -70.6675, GnssFix::Fix,
       nmeaSentence("GNRMC,000000.00,A,3330.00000,S,07040.05000,W,0.013,,290220,,,A"),
       nmeaSentence("GNGGA,000000.00,3330.00000,S,07040.05000,W,1,08,0.91,40.0,M,39.5,M,,"), true},
      {"time without fix", 1577804399, 35.68539, 139.75, GnssFix::TimeOnly,
       nmeaSentence("GNRMC,150000.00,V,,,,,,,311219,,,N"), nmeaSentence("GNGGA,150000.00,,,,,0,08,99.99,,,,,,"), true},
      {"no time yet", 1577804399, 35.68539, 139.75, GnssFix::NoTime, "$GNRMC,,V,,,,,,,,,,N*4D",
       nmeaSentence("GNGGA,,,,,,0,00,99.99,,,,,,"), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    engine::boardClock().reset();
    bytes.clear();
    edges.clear();
    GnssConfig config;
    config.startUtc = k.startUtc;
    config.latitude = k.lat;
    config.longitude = k.lon;
    config.fix = k.fix;
    make(config).start();
    runUntil(2 * kCoreHz - 1);
    ASSERT_EQ(receiver->epochs().size(), 1u);
    EXPECT_EQ(receiver->epochs()[0].rmc, k.rmc);
    EXPECT_EQ(receiver->epochs()[0].gga, k.gga);
    EXPECT_EQ(lines().front(), k.rmc);
    EXPECT_EQ(std::count(edges.begin(), edges.end(), std::make_pair(Cycles{kCoreHz}, true)), k.pps ? 1 : 0);
  }
}

// Each dialect's first epoch with a fix: the sentences in its receiver's
// order, RMC and GGA field by field, every sentence whole and short
// enough; all but the overfilling one fit their second at 9600 baud.
TEST_F(Receiver, DialectsTalkAsTheirReceiversDo) {
  using devices::GnssDialect;
  struct Case {
    GnssDialect dialect;
    const char* rmc;
    const char* gga;
    std::vector<std::string> types;  // "GSV" x3 stands for three of them
  };
  const Case cases[] = {
      {GnssDialect::M8, "GNRMC,150000.00,A,3541.12340,N,13945.00000,E,0.013,,311219,,,A",
       "GNGGA,150000.00,3541.12340,N,13945.00000,E,1,08,0.91,40.0,M,39.5,M,,",
       {"GNRMC", "GNVTG", "GNGGA", "GNGSA", "GNGSA", "GPGSV", "GLGSV", "GNGLL"}},
      {GnssDialect::GpsOnly, "GPRMC,150000.00,A,3541.12340,N,13945.00000,E,0.013,,311219,,,A",
       "GPGGA,150000.00,3541.12340,N,13945.00000,E,1,08,0.91,40.0,M,39.5,M,,",
       {"GPRMC", "GPVTG", "GPGGA", "GPGSA", "GPGSV x2", "GPGLL"}},
      {GnssDialect::Nmea21, "GPRMC,150000,A,3541.123,N,13945.000,E,000.0,094.5,311219,003.1,W",
       "GPGGA,150000,3541.123,N,13945.000,E,1,08,2.1,40.0,M,39.5,M,,", {"GPRMC", "GPGGA", "GPGSA", "GPGSV x2", "GPGLL"}},
      {GnssDialect::ColdStart, "GPRMC,150000.000,A,3541.1234,N,13945.0000,E,0.00,0.00,311219,,,A",
       "GPGGA,150000.000,3541.1234,N,13945.0000,E,1,08,1.2,40.0,M,39.5,M,,0000",
       {"GPGGA", "GPGSA", "GPGSV x2", "GPRMC"}},
      {GnssDialect::Overfill, "GNRMC,150000.00,A,3541.12340,N,13945.00000,E,0.013,,311219,,,A,V",
       "GNGGA,150000.00,3541.12340,N,13945.00000,E,1,08,0.64,40.0,M,39.5,M,,",
       {"GNRMC", "GNVTG", "GNGGA", "GNGSA x4", "GPGSV x6", "GLGSV x6", "GAGSV x6", "GBGSV x6", "GNGLL", "GNGST",
        "GNZDA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dialect));
    engine::boardClock().reset();
    bytes.clear();
    GnssConfig config;
    config.startUtc = 1577804399;  // 2019-12-31 14:59:59
    config.dialect = c.dialect;
    config.coldStartTime = 0;  // the cold start's first minute is the next test's
    make(config).start();
    runUntil(2 * kCoreHz - 1);
    ASSERT_EQ(receiver->epochs().size(), 1u);
    const devices::GnssEpoch& e = receiver->epochs()[0];
    EXPECT_EQ(e.rmc, nmeaSentence(c.rmc));
    EXPECT_EQ(e.gga, nmeaSentence(c.gga));
    std::vector<std::string> types;
    for (const std::string& t : c.types) {
      const int times = t.size() > 5 ? std::stoi(t.substr(7)) : 1;
      for (int k = 0; k < times; ++k) types.push_back(t.substr(0, 5));
    }
    std::vector<std::string> sent;
    for (const std::string& line : receiver->composeEpoch(config.startUtc + 1)) {
      EXPECT_EQ(nmeaSentence(line.substr(1, line.size() - 4)), line);
      EXPECT_LE(line.size() + 2, 82u) << line;
      sent.push_back(line.substr(1, 5));
    }
    EXPECT_EQ(sent, types);
    if (c.dialect == GnssDialect::Overfill) {
      EXPECT_GT(e.bytes, 2 * 960u);
    } else {
      EXPECT_LT(e.bytes, 900u);
      EXPECT_TRUE(e.complete);
      EXPECT_EQ(e.dropped, 0u);
    }
    receiver.reset();
  }
}

// A cold-starting receiver: status V and its 1980 default clock, no PPS,
// until it has the time; the true time with PPS from then on; its default
// clock from the start again when it loses the time.
TEST_F(Receiver, ColdStartSendsItsDefaultClockUntilItHasTheTime) {
  GnssConfig config;
  config.startUtc = 1577804399;  // 2019-12-31 14:59:59
  config.dialect = devices::GnssDialect::ColdStart;
  GnssReceiver& r = make(config);
  r.start();
  runUntil(40 * kCoreHz + msToCycles(500));
  r.setFix(GnssFix::NoTime);
  runUntil(42 * kCoreHz + msToCycles(500));
  struct Expected {
    std::size_t index;
    const char* rmc;
    bool pps;
  };
  const Expected expected[] = {
      {0, "GPRMC,235951.000,V,0000.0000,N,00000.0000,E,,0.00,050180,,,N", false},
      {9, "GPRMC,000000.000,V,0000.0000,N,00000.0000,E,,0.00,060180,,,N", false},
      {33, "GPRMC,000024.000,V,0000.0000,N,00000.0000,E,,0.00,060180,,,N", false},
      {34, "GPRMC,150034.000,A,3541.1234,N,13945.0000,E,0.00,0.00,311219,,,A", true},
      {39, "GPRMC,150039.000,A,3541.1234,N,13945.0000,E,0.00,0.00,311219,,,A", true},
      {40, "GPRMC,235951.000,V,0000.0000,N,00000.0000,E,,0.00,050180,,,N", false},
  };
  for (const Expected& x : expected) {
    SCOPED_TRACE("epoch " + std::to_string(x.index));
    const devices::GnssEpoch& e = r.epochs().at(x.index);
    EXPECT_EQ(e.rmc, nmeaSentence(x.rmc));
    EXPECT_EQ(e.ppsAt != 0, x.pps);
  }
  EXPECT_EQ(std::count_if(edges.begin(), edges.end(), [](const auto& edge) { return edge.second; }), 6);
}

TEST_F(Receiver, FixStateAndPositionChangeWhileRunning) {
  GnssReceiver& r = make();
  r.start();
  runUntil(kCoreHz + msToCycles(500));
  r.setFix(GnssFix::NoTime);
  runUntil(2 * kCoreHz + msToCycles(500));
  r.setFix(GnssFix::Fix);
  r.setPosition(10.5, -20.25);
  runUntil(3 * kCoreHz + msToCycles(500));
  ASSERT_EQ(r.epochs().size(), 3u);
  EXPECT_EQ(r.epochs()[0].rmc.substr(0, 19), "$GNRMC,123457.00,A,");
  EXPECT_EQ(r.epochs()[1].rmc, "$GNRMC,,V,,,,,,,,,,N*4D");
  EXPECT_EQ(r.epochs()[2].rmc.substr(0, 50), "$GNRMC,123459.00,A,1030.00000,N,02015.00000,W,0.01");
  EXPECT_EQ(r.epochs()[1].ppsAt, 0u);
  EXPECT_EQ(r.epochs()[2].ppsAt, 3 * kCoreHz);
}

// Bytes received in the first `seconds` seconds with the given faults.
std::string receivedWith(const devices::GnssFaults& faults, std::uint64_t seed, int seconds,
                         devices::GnssCounters* counters = nullptr) {
  engine::boardClock().reset();
  engine::Net pps("pps");
  std::string got;
  GnssReceiver r([&](std::uint8_t b) { got += static_cast<char>(b); }, pps);
  r.setSeed(seed);
  r.setFaults(faults);
  r.start();
  while (engine::boardClock().nextEventAt() <= static_cast<Cycles>(seconds) * kCoreHz + msToCycles(999)) {
    engine::boardClock().advanceToNextEvent();
  }
  if (counters) *counters = r.counters();
  r.stop();
  return got;
}

// Stopped in the middle of an epoch's bytes and of a PPS pulse, the
// receiver leaves nothing on the clock, and a new start sends again.
TEST_F(Receiver, StopMidLineCancelsEverything) {
  GnssReceiver& r = make();
  r.start();
  runUntil(kCoreHz + msToCycles(60));  // PPS high, the first sentence on its way
  const std::size_t sent = bytes.size();
  ASSERT_GT(sent, 0u);
  r.stop();
  EXPECT_FALSE(engine::boardClock().hasPendingEvents());
  r.start();
  runUntil(engine::boardClock().now() + kCoreHz + msToCycles(60));
  EXPECT_GT(bytes.size(), sent);
}

TEST(ReceiverFaults, ByteFaultsAreDeterministicFromTheSeed) {
  devices::GnssFaults faults;
  faults.corruptRate = 0.02;
  faults.dropRate = 0.02;
  devices::GnssCounters c{};
  const std::string clean = receivedWith({}, 1, 5);
  const std::string a = receivedWith(faults, 7, 5, &c);
  EXPECT_EQ(receivedWith(faults, 7, 5), a);
  EXPECT_NE(receivedWith(faults, 8, 5), a);
  EXPECT_EQ(a.size(), clean.size() - c.bytesDropped);
  EXPECT_EQ(c.bytesSent, a.size());
  // Around 2 % each of some 2 400 bytes.
  EXPECT_GT(c.bytesDropped, 20u);
  EXPECT_LT(c.bytesDropped, 100u);
  EXPECT_GT(c.bytesCorrupted, 20u);
  EXPECT_LT(c.bytesCorrupted, 100u);
  engine::boardClock().reset();
}

TEST(ReceiverFaults, SentenceFaults) {
  devices::GnssFaults checksum;
  checksum.checksumRate = 1;
  devices::GnssFaults overlong;
  overlong.overlongRate = 1;
  for (const auto& [name, faults] : {std::make_pair("checksum", checksum), std::make_pair("overlong", overlong)}) {
    SCOPED_TRACE(name);
    devices::GnssCounters c{};
    const std::string got = receivedWith(faults, 3, 2, &c);
    // Every complete line received is damaged as asked (over-long epochs
    // outlast their second, so the run ends inside one).
    std::size_t sentences = 0;
    for (std::size_t at = 0, end; (end = got.find("\r\n", at)) != std::string::npos; at = end + 2, ++sentences) {
      const std::string line = got.substr(at, end - at);
      const bool goodChecksum = nmeaSentence(line.substr(1, line.size() - 4)) == line;
      if (faults.checksumRate > 0) {
        EXPECT_FALSE(goodChecksum) << line;
      } else {
        EXPECT_TRUE(goodChecksum) << line;
        EXPECT_GE(line.size(), 129u);
        EXPECT_LE(line.size(), 160u);
      }
    }
    EXPECT_GE(sentences, 10u);
    EXPECT_GE(faults.checksumRate > 0 ? c.badChecksums : c.overlongSentences, sentences);
  }
  engine::boardClock().reset();
}

// Output beyond the line's rate waits in the transmit buffer, so each RMC
// comes later than the one before until the buffer is full; from then on
// the sentences that do not fit are dropped whole, the RMC (first in its
// epoch) is not, and what reaches the line is whole sentences only.
TEST_F(Receiver, OutputBeyondTheLineRateWaitsAndWhatDoesNotFitIsDroppedWhole) {
  GnssConfig config;
  config.dialect = devices::GnssDialect::Overfill;
  make(config).start();
  runUntil(20 * kCoreHz + msToCycles(999));

  const std::vector<std::string> got = lines();
  const Cycles longestWait = GnssReceiver::kTxBufferBytes * engine::kUartByteCycles9600;
  Cycles lateBefore = 0;
  for (const devices::GnssEpoch& e : receiver->epochs()) {
    if (e.index > 14) break;  // the later ones may still be waiting at the end
    SCOPED_TRACE("epoch " + std::to_string(e.index));
    ASSERT_EQ(std::count(got.begin(), got.end(), e.rmc), 1);
    const Cycles late = e.firstByteAt - (e.ppsAt + msToCycles(40));
    EXPECT_LE(late, longestWait);
    if (e.index <= 1) {
      EXPECT_EQ(e.dropped, 0u);
      if (e.index == 1) {
        EXPECT_GE(late, lateBefore + msToCycles(900)) << "more than a second's worth each second";
      }
    } else if (e.index >= 5) {
      EXPECT_GT(e.dropped, 10u);
      EXPECT_GT(late, msToCycles(3000));
    }
    lateBefore = late;
  }
  for (const std::string& line : got) {
    ASSERT_EQ(nmeaSentence(line.substr(1, line.size() - 4)), line) << "a whole sentence, checksum right";
  }
  EXPECT_LE(bytes.size(), 21u * 960u);
  const devices::GnssCounters& c = receiver->counters();
  EXPECT_GT(c.sentencesDropped, 100u);
  EXPECT_GT(c.firstDropAt, 3 * kCoreHz);
  EXPECT_LT(c.firstDropAt, 5 * kCoreHz);
}

TEST_F(Receiver, PpsMissingSilenceAndBurst) {
  GnssReceiver& r = make();
  r.start();
  r.faults().ppsMissing = true;
  runUntil(kCoreHz + msToCycles(999));
  EXPECT_TRUE(edges.empty());
  EXPECT_FALSE(bytes.empty());

  r.faults().ppsMissing = false;
  r.faults().silent = true;
  bytes.clear();
  runUntil(2 * kCoreHz + msToCycles(999));
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(edges.size(), 2u) << "the PPS runs on through the silence";

  r.faults().silent = false;
  r.burstNextEpoch();
  runUntil(3 * kCoreHz + msToCycles(999));
  ASSERT_GT(bytes.size(), 256u);
  EXPECT_EQ(bytes.front().at, bytes.back().at) << "a burst arrives at one instant";
  EXPECT_EQ(r.counters().bursts, 1u);
  EXPECT_TRUE(r.epochs().back().burst);
  EXPECT_EQ(text().substr(0, 7), "$GNRMC,");

  bytes.clear();
  runUntil(4 * kCoreHz + msToCycles(999));
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ(bytes[1].at - bytes[0].at, engine::kUartByteCycles9600) << "only one epoch is a burst";
}

// A log replayed from its first epoch at logStart: PPS on every whole
// second from its first epoch to its last, each epoch at its own fraction of
// its second (2 Hz here, then a gap), the preamble a second before.
TEST_F(Receiver, ReplaysALogAsRecordedPacedByItsRmcTimes) {
  const std::string preamble = "$GNGLL,4404.14066,N,12118.85481,W,115959.00,A,A*66\r\n";
  const std::string a = "$GNRMC,120000.00,A,4404.14063,N,12118.85478,W,0.117,,180315,,,A*76\r\n\xb5\x62";
  const std::string b = "$GNRMC,120000.50,A,4404.14063,N,12118.85478,W,0.117,,180315,,,A*76\r\n";
  const std::string c = "$GNRMC,120002.00,A,4404.14063,N,12118.85478,W,0.117,,180315,,,A*76\r\n";
  const std::string d = "$GNRMC,,V,,,,,,,,,,N*4D\r\n";
  GnssConfig config;
  config.logStart = 3 * kCoreHz;
  GnssReceiver& r = make(config);
  r.replay(devices::NmeaLog::parse("# header\n" + preamble + a + b + c + d));
  r.start();
  runUntil(8 * kCoreHz);

  EXPECT_EQ(text(), preamble + a + b + c + d);
  EXPECT_EQ(bytes.front().at, 2 * kCoreHz);
  std::vector<Cycles> rising;
  for (const auto& [at, level] : edges) {
    if (level) rising.push_back(at);
  }
  EXPECT_EQ(rising, (std::vector<Cycles>{3 * kCoreHz, 4 * kCoreHz, 5 * kCoreHz}));
  ASSERT_EQ(r.epochs().size(), 4u);
  const Cycles firstBytes[] = {3 * kCoreHz, 3 * kCoreHz + msToCycles(500), 5 * kCoreHz,
                               5 * kCoreHz + msToCycles(500)};  // the log's period is 500 ms
  for (const devices::GnssEpoch& e : r.epochs()) {
    SCOPED_TRACE("epoch " + std::to_string(e.index));
    EXPECT_EQ(e.firstByteAt, firstBytes[e.index] + msToCycles(40));
    EXPECT_EQ(e.ppsAt, e.index < 2 ? 3 * kCoreHz : 5 * kCoreHz);
    EXPECT_TRUE(e.complete);
  }
  EXPECT_EQ(r.epochs()[1].rmc, b.substr(0, b.size() - 2));
  EXPECT_TRUE(r.replayFinished());
}

// 23:59:60 follows the last second of the day once, with its own edge, and
// keeps the old date; the next second is 00:00:00 of the new day.
TEST_F(Receiver, LeapSecondAtTheEndOfTheDay) {
  GnssConfig config;
  config.startUtc = 1483228796;  // 2016-12-31T23:59:56Z
  config.leapSecond = true;
  make(config).start();
  runUntil(5 * kCoreHz + msToCycles(999));
  std::vector<std::string> rmcTimes;
  for (const devices::GnssEpoch& e : receiver->epochs()) {
    EXPECT_EQ(e.ppsAt, (e.index + 1) * kCoreHz);
    rmcTimes.push_back(e.rmc.substr(7, 9) + e.rmc.substr(e.rmc.find(",,") + 2, 6));
  }
  const std::vector<std::string> expected = {"235957.00311216", "235958.00311216", "235959.00311216",
                                             "235960.00311216", "000000.00010117"};
  EXPECT_EQ(rmcTimes, expected);

  // Armed while running on a day that ends no month, it is refused: the
  // next midnight comes as usual.
  EXPECT_FALSE(receiver->armLeapSecond());
  runUntil(12 * kCoreHz);
  for (const devices::GnssEpoch& e : receiver->epochs()) EXPECT_EQ(e.leap, e.index == 3) << e.rmc;
}

// Receivers insert 23:59:60 at a month's end only.
TEST(LeapSecond, OnlyOnTheLastDayOfAMonth) {
  struct Case {
    std::int64_t utc;
    bool last;
    std::int64_t monthEnd;
  };
  const Case cases[] = {
      {1483228799 /* 2016-12-31 23:59:59 */, true, 1483142400 /* 2016-12-31 */},
      {1467244800 /* 2016-06-30 00:00:00 */, true, 1467244800},
      {1551312000 /* 2019-02-28 */, true, 1551312000},
      {1582848000 /* 2020-02-28, a leap year */, false, 1582934400 /* 2020-02-29 */},
      {1561075200 /* 2019-06-21 */, false, 1561852800 /* 2019-06-30 */},
      {1483228800 /* 2017-01-01 00:00:00 */, false, 1485820800 /* 2017-01-31 */},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(devices::lastDayOfMonth(c.utc), c.last);
    EXPECT_EQ(devices::monthEndOf(c.utc), c.monthEnd);
  }
}

// A damage hits the one sentence of the next epoch it names; every other
// sentence and epoch is sent as composed.
TEST_F(Receiver, DamageHitsOnlyTheNextEpochsSentence) {
  using devices::SentenceDamage;
  struct Case {
    std::vector<SentenceDamage> damages;  // in order
    const char* type;
    // The damaged sentence expected from the composed one; empty: none sent.
    std::string (*expected)(const std::string& composed);
  } cases[] = {
      {{SentenceDamage::Drop}, "RMC", [](const std::string&) { return std::string(); }},
      {{SentenceDamage::Trailing}, "GGA", [](const std::string& s) { return s + ",1,99"; }},
      {{SentenceDamage::Short, SentenceDamage::Trailing}, "GGA",
       [](const std::string&) { return nmeaSentence("GNGGA,000002.00,3541.12340,N,13945.00000,E") + ",1,99"; }},
      {{SentenceDamage::Short}, "RMC",
       [](const std::string&) { return nmeaSentence("GNRMC,000002.00,A,3541.12340,N,13945.00000"); }},
      {{SentenceDamage::Letters}, "RMC",
       [](const std::string&) {
         return nmeaSentence("GNRMC,00005F.00,A,3541.12340,N,13945.00000,E,0.013,,010120,,,A");
       }},
      {{SentenceDamage::Letters}, "GGA",
       [](const std::string&) {
         return nmeaSentence("GNGGA,000002.00,3541.12340,N,13945.00000,E,F,FF,0.91,40.0,M,39.5,M,,");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " damage " + std::to_string(static_cast<int>(c.damages.front())) + " of " +
                 std::to_string(c.damages.size()));
    engine::boardClock().reset();
    bytes.clear();
    GnssConfig config;
    config.startUtc = 1577836800;  // 2020-01-01T00:00:00Z
    config.latitude = 35.68539;
    GnssReceiver& r = make(config);
    r.start();
    runUntil(kCoreHz + msToCycles(500));
    for (SentenceDamage d : c.damages) r.damageNext(c.type, d);
    runUntil(3 * kCoreHz + msToCycles(999));
    std::vector<std::string> expected;
    for (std::int64_t utc : {1577836801, 1577836802, 1577836803}) {
      for (const std::string& s : r.composeEpoch(utc)) {
        if (utc == 1577836802 && s.compare(3, 3, c.type) == 0) {
          if (!c.expected(s).empty()) expected.push_back(c.expected(s));
        } else {
          expected.push_back(s);
        }
      }
    }
    EXPECT_EQ(lines(), expected);
    receiver.reset();
  }
}

TEST_F(Receiver, ACorruptSentenceFailsItsChecksumOnly) {
  GnssReceiver& r = make();
  r.start();
  r.damageNext("RMC", devices::SentenceDamage::Corrupt);
  runUntil(kCoreHz + msToCycles(999));
  const std::string composed = r.composeEpoch(r.config().startUtc + 1)[0];
  const std::string sent = lines()[0];
  ASSERT_EQ(sent.size(), composed.size());
  EXPECT_EQ(sent.substr(sent.size() - 3), composed.substr(composed.size() - 3));
  EXPECT_NE(nmeaSentence(sent.substr(1, sent.size() - 4)), sent);
  EXPECT_EQ(std::mismatch(sent.begin(), sent.end(), composed.begin()).first - sent.begin(), 7);
}

// One edge moves, early or late; the sentences keep their times.
TEST_F(Receiver, AShiftedEdgeMovesAloneWhileTheSentencesStay) {
  for (std::int64_t shiftMs : {300, -300}) {
    SCOPED_TRACE(shiftMs);
    engine::boardClock().reset();
    edges.clear();
    GnssReceiver& r = make();
    r.start();
    runUntil(kCoreHz + msToCycles(500));
    r.shiftNextPps(shiftMs * static_cast<std::int64_t>(engine::kCyclesPerMs));
    runUntil(3 * kCoreHz + msToCycles(999));
    std::vector<Cycles> rising;
    for (const auto& [at, level] : edges) {
      if (level) rising.push_back(at);
    }
    const Cycles shifted = static_cast<Cycles>(static_cast<std::int64_t>(2 * kCoreHz) +
                                               shiftMs * static_cast<std::int64_t>(engine::kCyclesPerMs));
    EXPECT_EQ(rising, (std::vector<Cycles>{kCoreHz, shifted, 3 * kCoreHz}));
    for (const devices::GnssEpoch& e : r.epochs()) {
      EXPECT_EQ(e.firstByteAt, (e.index + 1) * kCoreHz + msToCycles(40));
      EXPECT_EQ(e.ppsAt, e.index == 1 ? shifted : (e.index + 1) * kCoreHz);
    }
    receiver.reset();
  }
}

}  // namespace
