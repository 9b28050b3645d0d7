// What the self-test saw: an event log in the order things happened (tasks
// and interrupts append to it) and named checks, printed at the end.
#pragma once

#include <cstdint>

namespace report {

// Appends a short event name; safe from tasks and interrupts at any
// priority.
void event(const char* name);

// Records a check and its observed value (printed on failure).
void check(const char* name, bool passed, std::uint32_t observed = 0);

// Prints the event order, every failed check and the verdict, then ends the
// emulation with the verdict as exit status.
[[noreturn]] void finish();

}  // namespace report
