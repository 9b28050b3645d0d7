// The GNSS record and the parser of the RMC and GGA sentences that fill it.
#pragma once

#include <cstdint>

struct GnsData {
  uint8_t valid;  // 1 when status was 1 at the end of the last RMC parse
  uint8_t hour;   // UTC
  uint8_t minute;
  uint8_t second;
  uint8_t month;
  uint8_t day;
  uint8_t year;  // within the century
  uint16_t centisecond;
  uint8_t status;  // 1 after 'A', 0 after 'V'
  uint8_t latDeg;
  uint8_t latMin;
  uint32_t latMinFrac;  // 0.00001 minute units
  uint8_t latNS;        // 0 north, 1 south
  uint8_t lonDeg;
  uint8_t lonMin;
  uint32_t lonMinFrac;  // 0.00001 minute units
  uint8_t lonEW;        // 2 east, 3 west
  uint8_t fixQuality;
  uint8_t numSat;
  uint8_t timeKnown;  // 1 when the last RMC carried both a time and a date
  uint8_t rmcCount;   // advances (and wraps) with every RMC taken, so a reader sees each new one
};

// Written only by the UART task's parser, and only as a whole record with
// the scheduler suspended, so a task that copies it with readGns() never
// sees a half-parsed sentence.
extern GnsData gns;

// Consistent copy of gns for any other task.
void readGns(GnsData* out);

// Hands one NUL-terminated sentence ('$' to the checksum digits) to the
// parser of its type; "$GNRMC" and "$GNGGA" are used, all else ignored.
// Cuts the text in place at its commas; its fields end at the '*'.
//
// A sentence is taken whole or not at all: one with fewer fields than its
// type has, or with a field that is not what that field must hold (a digit
// field with anything but its digits, a value out of its range, an unknown
// letter), changes nothing. An empty field means the receiver has no value
// for it: the record keeps its old one, except that an empty time or date
// clears timeKnown (and writes the placeholder 23:59:59, 31/12/00).
void parseNmea(char* sentence);
void parseRMC(char* sentence);
void parseGGA(char* sentence);
