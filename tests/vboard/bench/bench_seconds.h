// The argument of the board's benchmarks: how many virtual seconds to run.
#pragma once

#include <cstdio>
#include <cstdlib>

// Reads argv[1], if given, into `seconds`; false, with a line on stderr
// naming the benchmark, for anything but one positive whole number.
inline bool benchSeconds(int argc, char** argv, const char* name, long& seconds) {
  if (argc < 2) return true;
  char* end = nullptr;
  const long value = std::strtol(argv[1], &end, 10);
  if (argc > 2 || end == argv[1] || *end != '\0' || value <= 0) {
    std::fprintf(stderr, "%s: virtual seconds must be one positive whole number, not \"%s\"\n", name, argv[1]);
    return false;
  }
  seconds = value;
  return true;
}
