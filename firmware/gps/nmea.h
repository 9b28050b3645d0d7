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
  uint8_t timeKnown;    // 1 when the last RMC carried a time and a date the clock may show
  uint8_t rmcCount;     // advances (and wraps) with every RMC taken, so a reader sees each new one
  uint32_t utcSeconds;  // with timeKnown: the RMC's UTC second as counted from 2000 (calendar.h)
  // Which talker each type was last taken from, so that a GN sentence of an
  // epoch is not overwritten by a single system's one of the same epoch.
  uint8_t fromGn;    // bit 0: the last RMC came from GN, bit 1: the last GGA did
  uint32_t ggaTime;  // hhmmss of the last GGA taken, kNoGgaTime without one
  uint8_t timely;    // 1 when the last RMC came within a second of a pause on the line (sentenceTimely)
};

constexpr uint32_t kNoGgaTime = 0xFFFFFFFFu;

// Written only by the UART task's parser, and only as a whole record with
// the scheduler suspended, so a task that copies it with readGns() never
// sees a half-parsed sentence.
extern GnsData gns;

// Consistent copy of gns for any other task.
void readGns(GnsData* out);

// Set by the framer for each sentence it hands on: the line paused within
// the second before it, so the receiver's output of its epoch began after
// the line had carried all that came before. Otherwise the line has been
// full for over a second and the sentence may be seconds late. 1 when no
// framer says otherwise.
extern uint8_t sentenceTimely;

// Hands one NUL-terminated sentence ('$' to the checksum digits) to the
// parser of its type: RMC and GGA of any talker (two upper-case letters; a
// '$P' sentence is a maker's own), all else ignored. The talker only names
// the source: when an epoch brings one type from GN and from a single
// system, GN's is kept whichever comes first. Cuts the text in place at
// its commas; its fields end at the '*'.
//
// A sentence is taken whole or not at all: one with a field count its
// type never has (RMC 11 to 13 fields after its name, GGA at least 14), or
// with a field that is not what that field must hold (a digit field with
// anything but its digits, a value out of its range, a date that does not
// exist, second 60 anywhere but at 23:59 on a month's last day, an unknown
// letter), changes nothing. An empty field means the receiver has no value
// for it: the record keeps its old one, except that an empty time or date
// clears timeKnown (and writes the placeholder 23:59:59, 31/12/00).
//
// An RMC is valid with status A and a mode (when it has one) of A, D, F, R
// or P; modes N, E, M and S count as status V. A not-valid RMC dated before
// the firmware's release (kReleaseUtc) or in the 2080s and 2090s (the
// 1980s and 1990s of a receiver's own start-up clock, SiRF's 1980 among
// them) carries the receiver's default date, not the time: timeKnown is
// clear.
void parseNmea(char* sentence);

// The firmware's release, 2027-01-01 00:00:00 UTC, as counted from 2000: no
// receiver without a fix can know a date before it.
constexpr uint32_t kReleaseUtc = 852076800u;
void parseRMC(char* sentence);
void parseGGA(char* sentence);
