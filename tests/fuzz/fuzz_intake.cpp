// libFuzzer target of the GPS intake: the input is fed through the receive
// ring and the framer in changing chunk sizes (overruns included), and
// given whole to the parser. Any read past the ring or a sentence copy is
// caught by AddressSanitizer; a sentence copy left unfreed or a scheduler
// lock left taken ends the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gps/nmea.h"
#include "gps/uart.h"
#include "gps_doubles.h"

namespace {

// Chunk sizes between two reads: byte by byte up to more than the ring holds.
constexpr std::size_t kChunks[] = {1, 13, 64, 255, 300};

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_intake: %s\n", what);
  std::abort();
}

void checkIdle() {
  if (gpsdouble::heap().outstanding != 0) fail("a sentence copy was not freed");
  if (gpsdouble::suspendDepth() != 0) fail("the scheduler lock was left taken");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gpsdouble::consoleEnabled() = false;

  // The parser alone, on a copy sized exactly to the text.
  char* text = static_cast<char*>(std::malloc(size + 1));
  std::memcpy(text, data, size);
  text[size] = '\0';
  parseNmea(text);
  std::free(text);
  checkIdle();

  // The framer: an empty ring, and a '$' and a line end to bring the
  // framer's own state, which lives from input to input, to one footing.
  gpsdouble::reset();
  gpsdouble::dmaReceive("$\r\n");
  checkUartRxData();
  const std::size_t offset = size > 0 ? data[0] : 0;
  std::size_t at = 0;
  for (std::size_t round = 0; at < size; ++round) {
    const std::size_t chunk = kChunks[(round + offset) % (sizeof kChunks / sizeof kChunks[0])];
    const std::size_t n = chunk < size - at ? chunk : size - at;
    gpsdouble::dmaReceive(std::string(reinterpret_cast<const char*>(data) + at, n));
    at += n;
    checkUartRxData();
    checkIdle();
  }
  // A dropped over-long sentence ends a call early; read the rest.
  for (int call = 0; call < 8; ++call) {
    checkUartRxData();
  }
  checkIdle();
  return 0;
}
