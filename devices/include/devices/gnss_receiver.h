// Model of a GNSS receiver as the clock board sees it: NMEA 0183 at 9600
// baud 8N1 into a byte sink, and a 1 Hz timepulse on a net.
//
// Every whole second of UTC the PPS line rises for 100 ms; a little after
// the edge the receiver sends that second's epoch. By default it talks as a
// u-blox M8 does: RMC, VTG, GGA, one GSA per constellation, GSV for GPS and
// GLONASS, GLL (talker GN for the combined solution); other dialects talk
// as other receivers do (GnssDialect). One byte takes 75 000 cycles (ten
// bit times at 72 MHz). Output waits for the line in a transmit buffer of
// kTxBufferBytes; a sentence that does not fit in it is dropped whole, as a
// receiver whose output is more than its line carries drops messages.
// Instead of synthesising epochs the model can replay a recorded log, paced
// by the log's RMC times (NmeaLog), its PPS on whole seconds all along.
// Faults can be switched on and off while it runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devices/nmea_log.h"
#include "engine/clock.h"
#include "engine/net.h"

namespace devices {

enum class GnssFix {
  NoTime,    // empty fields, status V, no PPS
  TimeOnly,  // time and date, status V, no position; PPS runs
  Fix,       // 3D fix, status A
};

// How the receiver talks.
enum class GnssDialect {
  M8,         // u-blox M8 default: talker GN, NMEA 4.0, GPS and GLONASS
  GpsOnly,    // a GPS-only receiver (u-blox 6, MTK, an M8 set to GPS only): talker GP, NMEA 2.3
  Nmea21,     // NMEA 2.1 (older Garmin): talker GP, RMC of 11 fields without mode, time hhmmss
  ColdStart,  // SiRF-like: talker GP, GGA to RMC; status V with its 1980 default clock until it has time
  Overfill,   // ZED-F9P-like NMEA 4.10 with every message on: over twice what 9600 baud carries
};
// The ColdStart dialect's clock before it has the time: SiRF's default,
// 1980-01-05 23:59:50 UTC at power-on, counting up from there (its first
// epoch says 23:59:51).
inline constexpr std::int64_t kColdStartDefaultUtc = 315964790;

// A receiver reports 23:59:60 only at the end of a month: whether the UTC
// day of `utc` is the last of its month, and the last day of that month
// (its 00:00:00, seconds since 1970).
bool lastDayOfMonth(std::int64_t utc);
std::int64_t monthEndOf(std::int64_t utc);

struct GnssConfig {
  std::int64_t startUtc = 1549024496;  // UTC at start(), seconds since 1970
  double latitude = 35.68539;          // decimal degrees, north positive
  double longitude = 139.75;           // decimal degrees, east positive
  int satellites = 8;                  // in use (0..24), split over GPS and GLONASS
  GnssFix fix = GnssFix::Fix;
  engine::Cycles sentenceDelay = engine::msToCycles(40);  // PPS edge to the first byte
  engine::Cycles ppsWidth = engine::msToCycles(100);
  engine::Cycles byteTime = engine::kUartByteCycles9600;  // 10 bits at 9600 baud
  bool leapSecond = false;  // a 23:59:60 at the end of the UTC day the receiver starts in (a month's last)
  GnssDialect dialect = GnssDialect::M8;
  engine::Cycles coldStartTime = engine::msToCycles(35'000);  // ColdStart: power-on to its first time
  engine::Cycles logStart = engine::kCoreHz;  // a replayed log's first epoch, after start()
};

// Bytes after a checksum, in the shape of more fields: after a short GGA
// they would stand where its fix and satellites belong.
inline constexpr const char* kTrailingBytes = ",1,99";

// What happens to one sentence of one epoch. All but Drop and Corrupt keep
// the checksum right, so that only the firmware's own checks can refuse it.
enum class SentenceDamage {
  Drop,      // not sent
  Corrupt,   // one character changed, the checksum no longer matches
  Trailing,  // kTrailingBytes between "*hh" and CR LF
  Short,     // cut after its fifth field (GGA: up to E/W; RMC: no E/W, no date)
  Letters,   // hex letters in digit fields: RMC seconds "5F", GGA fix "F" and satellites "FF"
};

// Rates are probabilities from 0 to 1, drawn from a generator seeded by
// `seed`, so a run repeats exactly.
struct GnssFaults {
  double corruptRate = 0;   // per byte: one bit flipped
  double dropRate = 0;      // per byte: the byte is lost
  double checksumRate = 0;  // per sentence: a wrong checksum
  double overlongRate = 0;  // per sentence: padded to 129..160 characters (checksum right)
  bool silent = false;      // no bytes at all
  bool ppsMissing = false;  // no PPS edges
};

// What the receiver sent in one epoch.
struct GnssEpoch {
  std::size_t index = 0;
  std::int64_t utc = 0;           // the epoch's second (synthesised epochs)
  engine::Cycles ppsAt = 0;          // 0: no edge for this epoch
  engine::Cycles firstByteAt = 0;
  engine::Cycles lastByteAt = 0;     // 0 until the last byte is out (or nothing sent)
  bool complete = false;          // every byte of it has gone out
  bool burst = false;             // it arrived all at once
  bool leap = false;              // the leap second 23:59:60 (utc is that of 23:59:59 then)
  std::string rmc, gga;           // the sentences as composed, before byte faults
  std::size_t bytes = 0;          // bytes queued for it
  std::size_t badChecksums = 0;   // sentences sent with a wrong checksum
  std::size_t dropped = 0;        // sentences that did not fit the transmit buffer
};

struct GnssCounters {
  std::uint64_t epochs = 0;
  std::uint64_t sentences = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesDropped = 0;
  std::uint64_t bytesCorrupted = 0;
  std::uint64_t badChecksums = 0;
  std::uint64_t overlongSentences = 0;
  std::uint64_t ppsPulses = 0;
  std::uint64_t bursts = 0;
  std::uint64_t sentencesDropped = 0;  // whole sentences that did not fit the transmit buffer
  engine::Cycles firstDropAt = 0;      // when the first of them was dropped (0: none)
};

class GnssReceiver {
 public:
  using ByteSink = std::function<void(std::uint8_t)>;
  using EpochListener = std::function<void(const GnssEpoch&)>;

  GnssReceiver(ByteSink sink, engine::Net& pps, GnssConfig config = {});
  GnssReceiver(const GnssReceiver&) = delete;
  GnssReceiver& operator=(const GnssReceiver&) = delete;
  ~GnssReceiver();

  // Output waiting for the line: some four seconds of it at 9600 baud, as
  // the few kilobytes of a u-blox receiver's buffer hold.
  static constexpr std::size_t kTxBufferBytes = 4096;

  // Replays `log` instead of synthesising epochs; call before start().
  void replay(NmeaLog log);
  // Schedules the epochs on the board clock from now on; the first PPS edge
  // comes one second after start (for a log, config().logStart after it,
  // its preamble one second before that).
  void start();
  // Cancels everything still scheduled.
  void stop();

  void setFix(GnssFix fix) { config_.fix = fix; }
  void setPosition(double latitude, double longitude);
  void setSatellites(int satellites);
  GnssFaults& faults() { return faults_; }
  void setFaults(const GnssFaults& faults) { faults_ = faults; }
  void setSeed(std::uint64_t seed);
  // The next epoch arrives all at once (repeated until it is over 256
  // bytes), as if the reader had been away for its whole length.
  void burstNextEpoch() { burstPending_ = true; }
  // The next epoch's sentence of `type` ("RMC" or "GGA") comes damaged
  // (by each damage given for it, in order); the other sentences and
  // epochs stay as they are.
  void damageNext(const std::string& type, SentenceDamage damage);
  // The next PPS edge comes `offset` cycles early (negative) or late
  // (positive, less than a second) while the sentences keep their times.
  void shiftNextPps(std::int64_t offset);
  // A 23:59:60 after the last second of the receiver's current UTC day,
  // if that is the last day of a month; false (nothing armed) on another
  // day and while replaying a log.
  bool armLeapSecond();

  const GnssConfig& config() const { return config_; }
  // The latest epochs (at most kEpochsKept; their `index` counts from the
  // first epoch of the run), so that a long run's memory stays flat.
  static constexpr std::size_t kEpochsKept = 256;
  const std::deque<GnssEpoch>& epochs() const { return epochs_; }
  const GnssCounters& counters() const { return counters_; }
  bool replayFinished() const {
    return log_ && !nextLogEpoch_ && sendsPending_ == 0 && queue_.empty();
  }
  bool lineIdle() const { return queue_.empty(); }
  // Called when an epoch's last byte has gone out.
  void onEpochComplete(EpochListener listener) { listener_ = std::move(listener); }

  // The sentences of one synthesised epoch in the configured dialect and
  // fix state, '$' to checksum, without CR LF and without faults.
  // With `leap`, the epoch of the leap second after `utc` (23:59:59). For
  // the ColdStart dialect, NoTime is its default clock's epoch at `utc`.
  std::vector<std::string> composeEpoch(std::int64_t utc, bool leap = false) const;

 private:
  struct Segment {
    std::size_t epoch;
    std::string bytes;
    std::size_t sent = 0;
  };

  std::vector<std::string> compose(std::int64_t utc, bool leap, GnssFix fix) const;
  void scheduleSecond(engine::Cycles at);
  void second(engine::Cycles at);
  // A replayed log's second: its edge, and its epochs due in it.
  void replaySecond(engine::Cycles at);
  // This second's PPS edge as the faults and shifts have it; when it
  // comes, or 0 for none.
  engine::Cycles edgeOf(engine::Cycles at, bool pps);
  // Keeps `epoch` in the record; its index.
  std::size_t record(GnssEpoch epoch);
  void pulse();
  // The receiver's UTC in the second running now.
  std::int64_t utcNow() const;
  // Puts bytes into the transmit buffer at `at`; index is the epoch they
  // belong to, or none for a log's preamble.
  void sendBytes(std::size_t index, std::string bytes, engine::Cycles at);
  // The whole sentences of `bytes` that fit the transmit buffer behind what
  // still waits for the line; the others are counted as dropped.
  std::string fitting(std::size_t index, const std::string& bytes);
  std::string applySentenceFaults(const std::string& sentence);
  // The damage due for this sentence, if any: the text to send (empty: none).
  std::string applyDamage(const std::string& sentence);
  void sendNextByte();
  void finishSegment(const Segment& s, engine::Cycles at);
  double uniform();
  void schedule(engine::Cycles at, engine::Clock::Action action);

  ByteSink sink_;
  engine::Net& pps_;
  int ppsDriver_;
  GnssConfig config_;
  GnssFaults faults_;
  std::uint64_t rng_ = 0x9E3779B97F4A7C15ull;
  bool burstPending_ = false;
  std::vector<std::pair<std::string, SentenceDamage>> damages_;  // for the next epoch
  std::int64_t ppsShift_ = 0;     // for the next edge
  engine::Cycles ppsEarlyAt_ = 0;  // the next epoch's edge, sent early; 0: none
  engine::Cycles nextSecondAt_ = 0;
  std::int64_t leapAfter_ = -1;   // the 23:59:59 a leap second follows, or -1
  std::int64_t leapsSent_ = 0;
  std::int64_t defaultClock_ = kColdStartDefaultUtc;  // ColdStart's own clock while it has no time
  bool hadTime_ = false;          // ColdStart: the last epoch carried the true time
  // The pending early edge, once the next second is far enough ahead.
  void scheduleEarlyPulse();

  std::optional<NmeaLog> log_;
  // The replay's place: the log streamed, its next epoch read ahead.
  std::optional<NmeaLog::Cursor> logCursor_;
  std::optional<NmeaLogEpoch> nextLogEpoch_;
  void rewindLog();
  void takeLogEpoch();
  engine::Cycles startedAt_ = 0;
  std::int64_t nextUtc_ = 0;

  engine::Cycles logStartAt_ = 0;  // the log's first whole second

  std::deque<Segment> queue_;
  std::size_t sendsPending_ = 0;  // sendBytes not yet carried out
  bool sending_ = false;
  std::deque<GnssEpoch> epochs_;
  std::size_t epochsDropped_ = 0;  // older than epochs_.front()
  GnssEpoch* epochAt(std::size_t index);  // null if dropped or none
  GnssCounters counters_;
  EpochListener listener_;
  std::vector<engine::Clock::EventId> scheduled_;
  engine::Clock::EventId byteEvent_ = 0;  // the line's next byte, while one is due
};

}  // namespace devices
