#include "gps/nmea.h"

#include <cstring>

#include "gps/calendar.h"
#include "gps/utils.h"
#include "task.h"

GnsData gns;
uint8_t sentenceTimely = 1;

namespace {

// The parsers sum fractions digit by digit into a private copy; readers
// only ever see the record before or after a whole sentence.
void publish(const GnsData& parsed) {
  vTaskSuspendAll();
  gns = parsed;
  xTaskResumeAll();
}

// Fields each type has after its name: RMC 11 (NMEA 2.0 to 2.2), 12 with
// the mode indicator (2.3 on), 13 with the navigational status (4.10);
// GGA 14, ending with the differential station.
constexpr int kRmcFieldsMin = 11;
constexpr int kRmcFieldsMax = 13;
constexpr int kGgaFieldsMin = 14;
constexpr int kNoFieldLimit = 0x7FFF;

constexpr uint8_t kRmcFromGn = 1;
constexpr uint8_t kGgaFromGn = 2;

// Years 80..99 of the century are the 1980s and 1990s of a receiver's own
// clock (SiRF starts in 1980) when the receiver has no fix to tell.
constexpr uint8_t kDefaultYearsFrom = 80;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True if the first count characters of text are digits.
bool digitsAt(const char* text, int16_t count) {
  for (int16_t i = 0; i < count; ++i) {
    if (!isDigit(text[i])) {
      return false;
    }
  }
  return true;
}

uint8_t twoDigits(const char* text) { return static_cast<uint8_t>((text[0] - '0') * 10 + (text[1] - '0')); }

// Fraction of a minute in units of 0.00001: five weighted digits, later
// ones weigh 0, missing ones count 0.
uint32_t minuteFraction(const char* digits) {
  uint32_t fraction = 0;
  uint32_t weight = 10000;
  for (; *digits != '\0'; ++digits) {
    fraction += static_cast<uint32_t>(*digits - '0') * weight;
    weight /= 10;
  }
  return fraction;
}

// hhmmss or hhmmss.s...; second 60 only at 23:59, the leap second (its
// date is checked once the sentence is read). Empty: no time, and the
// placeholder 23:59:59.00.
bool parseTime(const char* field, int16_t length, GnsData& r, bool& given) {
  given = length > 0;
  if (!given) {
    r.hour = 23, r.minute = 59, r.second = 59, r.centisecond = 0;
    return true;
  }
  if (length < 6 || !digitsAt(field, 6) || (length > 6 && (field[6] != '.' || !digitsAt(field + 7, length - 7)))) {
    return false;
  }
  const uint8_t hour = twoDigits(field), minute = twoDigits(field + 2), second = twoDigits(field + 4);
  if (hour > 23 || minute > 59 || second > 60 || (second == 60 && (hour != 23 || minute != 59))) {
    return false;
  }
  r.hour = hour, r.minute = minute, r.second = second;
  const uint16_t tenths = length > 7 ? static_cast<uint16_t>(field[7] - '0') : 0;
  const uint16_t hundredths = length > 8 ? static_cast<uint16_t>(field[8] - '0') : 0;
  r.centisecond = static_cast<uint16_t>(tenths * 10 + hundredths);
  return true;
}

// ddmmyy, a day that its month has. Empty: no date, and the placeholder
// 31/12/00.
bool parseDate(const char* field, int16_t length, GnsData& r, bool& given) {
  given = length > 0;
  if (!given) {
    r.day = 31, r.month = 12, r.year = 0;
    return true;
  }
  if (length != 6 || !digitsAt(field, 6)) {
    return false;
  }
  const uint8_t day = twoDigits(field), month = twoDigits(field + 2), year = twoDigits(field + 4);
  if (month < 1 || month > 12 || day < 1 || day > monthDays(month - 1u, 2000u + year)) {
    return false;
  }
  r.day = day, r.month = month, r.year = year;
  return true;
}

// A coordinate of degreeDigits digits of degrees, two of minutes, a '.'
// and at least one digit of the minute's fraction. Empty: kept as it was.
bool parseCoordinate(const char* field, int16_t length, int16_t degreeDigits, uint16_t maxDegrees,
                     uint8_t& degrees, uint8_t& minutes, uint32_t& fraction) {
  if (length == 0) {
    return true;
  }
  const int16_t point = static_cast<int16_t>(degreeDigits + 2);
  if (length < point + 2 || !digitsAt(field, point) || field[point] != '.' ||
      !digitsAt(field + point + 1, static_cast<int16_t>(length - point - 1))) {
    return false;
  }
  uint16_t wholeDegrees = 0;
  for (int16_t i = 0; i < degreeDigits; ++i) {
    wholeDegrees = static_cast<uint16_t>(wholeDegrees * 10 + (field[i] - '0'));
  }
  const uint8_t wholeMinutes = twoDigits(field + degreeDigits);
  if (wholeDegrees > maxDegrees || wholeMinutes > 59) {
    return false;
  }
  degrees = static_cast<uint8_t>(wholeDegrees);
  minutes = wholeMinutes;
  fraction = minuteFraction(field + point + 1);
  return true;
}

// A one-letter field (either case): valueA after letterA, valueB after
// letterB. Empty is allowed only where the receiver may leave it out.
bool parseLetter(const char* field, int16_t length, bool mayBeEmpty, char letterA, uint8_t valueA, char letterB,
                 uint8_t valueB, uint8_t& value) {
  if (length == 0) {
    return mayBeEmpty;
  }
  const char c = field[0];
  const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (length != 1 || (upper != letterA && upper != letterB)) {
    return false;
  }
  value = upper == letterA ? valueA : valueB;
  return true;
}

// What an RMC parse has seen so far beyond the record itself.
struct RmcSeen {
  bool time = false, date = false, latitude = false, longitude = false;
  bool modeNotValid = false;
};

// The mode indicator, one letter when given: A autonomous, D differential,
// F float RTK, R RTK, P precise are fixes; N none, E estimated (dead
// reckoning), M manual input, S simulator are not.
bool parseMode(const char* field, int16_t length, RmcSeen& seen) {
  if (length == 0) {
    return true;
  }
  if (length != 1) {
    return false;
  }
  switch (field[0]) {
    case 'A': case 'D': case 'F': case 'R': case 'P':
    case 'a': case 'd': case 'f': case 'r': case 'p':
      return true;
    case 'N': case 'E': case 'M': case 'S':
    case 'n': case 'e': case 'm': case 's':
      seen.modeNotValid = true;
      return true;
    default:
      return false;
  }
}

bool parseRmcField(int number, const char* field, GnsData& r, RmcSeen& seen) {
  const int16_t length = mStrlen(field);
  switch (number) {
    case 1:
      return parseTime(field, length, r, seen.time);
    case 2:
      return parseLetter(field, length, false, 'A', 1, 'V', 0, r.status);
    case 3:
      seen.latitude = length > 0;
      return parseCoordinate(field, length, 2, 90, r.latDeg, r.latMin, r.latMinFrac);
    case 4:
      return parseLetter(field, length, !seen.latitude, 'N', 0, 'S', 1, r.latNS);
    case 5:
      seen.longitude = length > 0;
      return parseCoordinate(field, length, 3, 180, r.lonDeg, r.lonMin, r.lonMinFrac);
    case 6:
      return parseLetter(field, length, !seen.longitude, 'E', 2, 'W', 3, r.lonEW);
    case 9:
      return parseDate(field, length, r, seen.date);
    case 12:
      return parseMode(field, length, seen);
    default:
      return true;  // talker/type, speed, course, magnetic variation, navigational status
  }
}

// Fix quality, one digit; satellites in use, one digit or two. Empty: kept.
bool parseGgaField(int number, const char* field, GnsData& r) {
  const int16_t length = mStrlen(field);
  if (length == 0) {
    return true;
  }
  if (number == 6) {
    if (length != 1 || !isDigit(field[0])) {
      return false;
    }
    r.fixQuality = static_cast<uint8_t>(field[0] - '0');
  } else if (number == 7) {
    if (length < 1 || length > 2 || !digitsAt(field, length)) {
      return false;
    }
    r.numSat = length == 1 ? static_cast<uint8_t>(field[0] - '0') : twoDigits(field);
  }
  return true;
}

// The fields end at the checksum: the number of fields before the '*'
// (its commas) and, in *star, the '*' itself or null. Scans no further
// than the bounded helpers do.
int fieldsBeforeChecksum(char* sentence, char** star) {
  int commas = 0;
  *star = nullptr;
  for (int i = 0; i < kMaxScanLength && sentence[i] != '\0'; ++i) {
    if (sentence[i] == '*') {
      *star = sentence + i;
      break;
    }
    commas += sentence[i] == ',' ? 1 : 0;
  }
  return commas;
}

// Feeds every comma-separated field of the sentence, numbered from 0, to
// one field parser, working on a copy of gns. False, with the copy to be
// dropped, when the sentence has fewer than minFields or more than
// maxFields fields after its name or a field parser refuses its field.
// The checksum is cut off for the fields and put back afterwards.
template <typename FieldParser>
bool parseFields(char* sentence, int minFields, int maxFields, GnsData& r, FieldParser parseField) {
  r = gns;  // this task is the only writer, so no lock is needed to read
  char* star = nullptr;
  if (mStrlen(sentence) < 0) {
    return false;
  }
  const int fields = fieldsBeforeChecksum(sentence, &star);
  if (fields < minFields || fields > maxFields) {
    return false;
  }
  if (star != nullptr) {
    *star = '\0';
  }
  uint16_t index = 0;
  int number = 0;
  bool taken = true;
  for (char* field = mStrtok_r(sentence, ',', &index); taken && field != nullptr;
       field = mStrtok_r(sentence, ',', &index)) {
    taken = parseField(number, field, r);
    ++number;
  }
  if (star != nullptr) {
    *star = '*';
  }
  // An empty last field yields no text of its own.
  return taken && number >= minFields;
}

bool isTalkerLetter(char c) { return c >= 'A' && c <= 'Z'; }

// The first "$", talker and three-letter type at some position of sentence
// before its length (or its NUL), position 0 always compared: the talker's
// two letters, or null. A '$P' sentence is a maker's own, whatever follows.
const char* talkerOf(const char* sentence, const char* type) {
  const uint16_t n = static_cast<uint16_t>(mStrlen(sentence));
  uint16_t i = 0;
  do {
    const char* at = sentence + i;
    if (at[0] == '$' && isTalkerLetter(at[1]) && isTalkerLetter(at[2]) && at[1] != 'P' &&
        std::strncmp(at + 3, type, 3) == 0) {
      return at + 1;
    }
    ++i;
  } while (i < n && sentence[i] != '\0');
  return nullptr;
}

bool isGn(const char* talker) { return talker[0] == 'G' && talker[1] == 'N'; }

// hhmmss of a sentence's first field as a number, kNoGgaTime when it does
// not begin with six digits.
uint32_t firstFieldTime(const char* sentence) {
  int comma = 0;
  while (comma < kMaxScanLength - 7 && sentence[comma] != '\0' && sentence[comma] != ',') {
    ++comma;
  }
  const char* field = sentence + comma + 1;
  if (sentence[comma] != ',' || mStrlen(field) < 6 || !digitsAt(field, 6)) {
    return kNoGgaTime;
  }
  uint32_t value = 0;
  for (int i = 0; i < 6; ++i) {
    value = value * 10u + static_cast<uint32_t>(field[i] - '0');
  }
  return value;
}

// A sentence of one system that comes after GN's of the same epoch (the
// same second) is left out: GN's covers all the receiver uses.
bool leftForGn(bool gn, uint8_t fromGnBit, bool sameSecond) {
  return !gn && (gns.fromGn & fromGnBit) != 0 && sameSecond;
}

void setFromGn(GnsData& r, uint8_t bit, bool gn) {
  r.fromGn = static_cast<uint8_t>(gn ? (r.fromGn | bit) : (r.fromGn & ~bit));
}

// A not-valid RMC's date that is the receiver's own start-up date.
bool receiverDefault(const GnsData& r) { return r.utcSeconds < kReleaseUtc || r.year >= kDefaultYearsFrom; }

}  // namespace

void readGns(GnsData* out) {
  vTaskSuspendAll();
  *out = gns;
  xTaskResumeAll();
}

void parseRMC(char* sentence) {
  const char* talker = talkerOf(sentence, "RMC");
  if (talker == nullptr) {
    return;
  }
  const bool gn = isGn(talker);
  GnsData r;
  RmcSeen seen;
  if (!parseFields(sentence, kRmcFieldsMin, kRmcFieldsMax, r, [&seen](int number, const char* field, GnsData& g) {
        return parseRmcField(number, field, g, seen);
      })) {
    return;
  }
  // The leap second comes only after the last second of a month.
  if (r.second == 60 && (!seen.date || r.day != monthDays(r.month - 1u, 2000u + r.year))) {
    return;
  }
  if (leftForGn(gn, kRmcFromGn, r.hour == gns.hour && r.minute == gns.minute && r.second == gns.second)) {
    return;
  }
  if (seen.modeNotValid) {
    r.status = 0;
  }
  r.valid = r.status == 1 ? 1 : 0;
  r.timeKnown = seen.time && seen.date ? 1 : 0;
  r.utcSeconds = r.timeKnown != 0 ? secondsSince2000(r.year, r.month, r.day, r.hour, r.minute, r.second) : 0;
  if (r.timeKnown != 0 && r.valid == 0 && receiverDefault(r)) {
    r.timeKnown = 0, r.utcSeconds = 0;
  }
  setFromGn(r, kRmcFromGn, gn);
  r.timely = sentenceTimely;
  r.rmcCount = static_cast<uint8_t>(r.rmcCount + 1);
  publish(r);
}

void parseGGA(char* sentence) {
  const char* talker = talkerOf(sentence, "GGA");
  if (talker == nullptr) {
    return;
  }
  const bool gn = isGn(talker);
  const uint32_t time = firstFieldTime(sentence);
  GnsData r;
  if (!parseFields(sentence, kGgaFieldsMin, kNoFieldLimit, r, parseGgaField) ||
      leftForGn(gn, kGgaFromGn, time == gns.ggaTime)) {
    return;
  }
  r.ggaTime = time;
  setFromGn(r, kGgaFromGn, gn);
  publish(r);
}

void parseNmea(char* sentence) {
  parseRMC(sentence);
  parseGGA(sentence);
}
