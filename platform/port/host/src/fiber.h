// Task contexts of the host port: fibers with their own mmap'd stacks,
// switched by a few instructions of assembly (no system call).
#pragma once

#include <cstddef>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace hostport::detail {

struct Fiber {
  using Body = void (*)(Fiber* self);

  void* sp = nullptr;          // saved stack pointer while switched out
  void* mapBase = nullptr;     // mmap'd region, guard page first
  std::size_t mapBytes = 0;
  const void* stackLow = nullptr;  // usable stack, for the sanitizer
  std::size_t stackBytes = 0;
  void* fakeStack = nullptr;   // the sanitizer's fake stack of this fiber
  Body body = nullptr;
  const char* label = nullptr;  // names the fiber in a stack overflow report
#if !defined(__x86_64__)
  ucontext_t context;
#endif
};

// A fiber that will run body(self) when first switched to. False if the
// stack could not be mapped.
bool createFiber(Fiber& fiber, std::size_t stackBytes, Fiber::Body body);
// Unmaps the stack; the fiber must not be running.
void destroyFiber(Fiber& fiber);
// Saves the running context into `from` and continues `to`. `fromEnds`: the
// caller's fiber never runs again.
void switchFiber(Fiber& from, Fiber& to, bool fromEnds = false);
// Called first thing by a body that was just switched to.
void fiberStarted();

}  // namespace hostport::detail
