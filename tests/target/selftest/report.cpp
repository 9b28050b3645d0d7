/*
 * Collects events and check results in fixed arrays during the run and prints them at the end
 * through semihosting. event() and check() append with all maskable interrupts off, so tasks and
 * handlers can share the arrays; finish() masks for good, prints the order, the failures and the
 * verdict, and exits.
 */
#include "report.h"

#include <cstring>

#include "semihosting.h"

namespace {

constexpr unsigned kMaxEvents = 64;
constexpr unsigned kMaxChecks = 64;

const char* events[kMaxEvents];
unsigned eventCount;
bool eventsLost;

struct Check {
  const char* name;
  bool passed;
  std::uint32_t observed;
};
Check checks[kMaxChecks];
unsigned checkCount;
bool checksLost;

// PRIMASK rather than BASEPRI: interrupts of priority 0 append too.
std::uint32_t maskAll() {
  std::uint32_t primask;
  // PRIMASK is read before it is set, so restore() leaves interrupts masked for a caller that had
  // them masked.
  __asm volatile("mrs %0, primask\n cpsid i" : "=r"(primask)::"memory");
  return primask;
}

void restore(std::uint32_t primask) { __asm volatile("msr primask, %0" ::"r"(primask) : "memory"); }

class Line {
 public:
  void add(const char* text) {
    const std::size_t n = std::strlen(text);
    // The strict comparison keeps a byte for the terminator; text that does not fit is dropped
    // whole.
    if (length_ + n < sizeof(buffer_)) {
      std::memcpy(buffer_ + length_, text, n);
      length_ += n;
      buffer_[length_] = '\0';
    }
  }
  void add(std::uint32_t value) {
    char digits[11];
    add(semihosting::decimal(value, digits));
  }
  void flush() {
    add("\n");
    semihosting::write(buffer_);
    length_ = 0;
    buffer_[0] = '\0';
  }

 private:
  char buffer_[512] = {};
  std::size_t length_ = 0;
};

Line line;

}  // namespace

namespace report {

void event(const char* name) {
  const std::uint32_t saved = maskAll();
  if (eventCount < kMaxEvents) {
    // Only the pointer is kept, so the name must live until finish(), as a string literal does.
    events[eventCount++] = name;
  } else {
    eventsLost = true;
  }
  restore(saved);
}

void check(const char* name, bool passed, std::uint32_t observed) {
  const std::uint32_t saved = maskAll();
  if (checkCount < kMaxChecks) {
    checks[checkCount++] = {name, passed, observed};
  } else {
    checksLost = true;
  }
  restore(saved);
}

void finish() {
  maskAll();
  line.add("order:");
  for (unsigned i = 0; i < eventCount; ++i) {
    line.add(" ");
    line.add(events[i]);
  }
  line.flush();

  unsigned failed = 0;
  for (unsigned i = 0; i < checkCount; ++i) {
    if (!checks[i].passed) {
      ++failed;
      line.add("check failed: ");
      line.add(checks[i].name);
      line.add(" (saw ");
      line.add(checks[i].observed);
      line.add(")");
      line.flush();
    }
  }
  if (eventsLost || checksLost) {
    // Lost entries count as a failure, since a check that was dropped might have failed.
    ++failed;
    line.add("check failed: the report overflowed");
    line.flush();
  }
  line.add("kernel self-test: ");
  line.add(failed == 0 ? "PASS" : "FAIL");
  line.add(", ");
  line.add(checkCount);
  line.add(" checks, ");
  line.add(failed);
  line.add(" failing");
  line.flush();
  semihosting::exit(failed == 0);
}

}  // namespace report
