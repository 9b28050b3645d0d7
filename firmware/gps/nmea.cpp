#include "gps/nmea.h"

#include <cstring>

#include "gps/utils.h"
#include "task.h"

GnsData gns;

namespace {

// The parsers sum fractions digit by digit into a private copy; readers
// only ever see the record before or after a whole sentence.
void publish(const GnsData& parsed) {
  vTaskSuspendAll();
  gns = parsed;
  xTaskResumeAll();
}

uint8_t twoDigits(const char* text) { return static_cast<uint8_t>(c2i(text[0]) * 10 + c2i(text[1])); }

// Characters at or past the field's end count as '0': the field's NUL is
// never passed, so a short time field cannot read into the next field or
// past the end of the sentence.
char digitAt(const char* field, int16_t length, int16_t position) {
  return position < length ? field[position] : '0';
}

// Fraction of a minute in units of 0.00001: five weighted digits, later
// ones weigh 0, missing ones count 0.
uint32_t minuteFraction(const char* digits) {
  uint32_t fraction = 0;
  uint32_t weight = 10000;
  for (; *digits != '\0'; ++digits) {
    fraction += c2i(*digits) * weight;
    weight /= 10;
  }
  return fraction;
}

// hhmmss.ss; a field of 5 characters or fewer gives 23:59:59.00.
void parseTime(const char* field, int16_t length, GnsData& r) {
  const bool given = length > 5;
  r.hour = given ? twoDigits(field) : 23;
  r.minute = given ? twoDigits(field + 2) : 59;
  r.second = given ? twoDigits(field + 4) : 59;
  r.centisecond =
      given ? static_cast<uint16_t>(c2i(digitAt(field, length, 7)) * 10 + c2i(digitAt(field, length, 8))) : 0;
}

// ddmmyy; a field of any other length gives 31/12/00.
void parseDate(const char* field, int16_t length, GnsData& r) {
  const bool given = length == 6;
  r.day = given ? twoDigits(field) : 31;
  r.month = given ? twoDigits(field + 2) : 12;
  r.year = given ? twoDigits(field + 4) : 0;
}

// A one-letter field (either case): field becomes valueA after letterA,
// valueB after letterB, and keeps its value after anything else.
void setByLetter(char c, char letterA, uint8_t valueA, char letterB, uint8_t valueB, uint8_t& field) {
  const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == letterA) {
    field = valueA;
  } else if (upper == letterB) {
    field = valueB;
  }
}

void parseRmcField(int number, const char* field, GnsData& r) {
  const int16_t length = mStrlen(field);
  const char first = field[0];
  switch (number) {
    case 1:
      parseTime(field, length, r);
      break;
    case 2:
      setByLetter(first, 'A', 1, 'V', 0, r.status);
      break;
    case 3:
      if (length > 6 && field[4] == '.') {
        r.latDeg = twoDigits(field);
        r.latMin = twoDigits(field + 2);
        r.latMinFrac = minuteFraction(field + 5);
      }
      break;
    case 4:
      setByLetter(first, 'N', 0, 'S', 1, r.latNS);
      break;
    case 5:
      if (length > 6 && field[5] == '.') {
        r.lonDeg = static_cast<uint8_t>(c2i(field[0]) * 100 + c2i(field[1]) * 10 + c2i(field[2]));
        r.lonMin = twoDigits(field + 3);
        r.lonMinFrac = minuteFraction(field + 6);
      }
      break;
    case 6:
      setByLetter(first, 'E', 2, 'W', 3, r.lonEW);
      break;
    case 9:
      parseDate(field, length, r);
      break;
    default:
      break;  // talker/type, speed, course, magnetic variation, mode
  }
}

void parseGgaField(int number, const char* field, GnsData& r) {
  const int16_t length = mStrlen(field);
  if (number == 6 && length == 1) {
    r.fixQuality = c2i(field[0]);
  } else if (number == 7 && length == 2) {
    r.numSat = twoDigits(field);
  }
}

// Feeds every comma-separated field of the sentence, numbered from 0, to
// one field parser, working on a copy of gns that is published at the end.
template <typename FieldParser>
GnsData parseFields(char* sentence, FieldParser parseField) {
  GnsData r = gns;  // this task is the only writer, so no lock is needed to read
  uint16_t index = 0;
  int number = 0;
  for (char* field = mStrtok_r(sentence, ',', &index); field != nullptr;
       field = mStrtok_r(sentence, ',', &index)) {
    parseField(number, field, r);
    ++number;
  }
  return r;
}

// True if the six characters of type appear at some position of sentence
// before its length (or its NUL); position 0 is always compared.
bool contains(const char* sentence, const char* type) {
  const uint16_t n = static_cast<uint16_t>(mStrlen(sentence));
  uint16_t i = 0;
  do {
    if (std::strncmp(sentence + i, type, 6) == 0) {
      return true;
    }
    ++i;
  } while (i < n && sentence[i] != '\0');
  return false;
}

}  // namespace

void readGns(GnsData* out) {
  vTaskSuspendAll();
  *out = gns;
  xTaskResumeAll();
}

void parseRMC(char* sentence) {
  GnsData r = parseFields(sentence, parseRmcField);
  r.valid = r.status == 1 ? 1 : 0;
  publish(r);
}

void parseGGA(char* sentence) { publish(parseFields(sentence, parseGgaField)); }

void parseNmea(char* sentence) {
  if (contains(sentence, "$GNRMC")) {
    parseRMC(sentence);
  }
  if (contains(sentence, "$GNGGA")) {
    parseGGA(sentence);
  }
}
