#include "fiber.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(GPSCLOCK_ASAN) || defined(__SANITIZE_ADDRESS__)
#define GPSCLOCK_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GPSCLOCK_FIBER_ASAN 1
#endif
#endif

#if defined(GPSCLOCK_FIBER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

#if defined(__x86_64__)
extern "C" void gpsclock_switch_context(void** saveSp, void* loadSp);
extern "C" void gpsclock_fiber_start();
#endif

namespace hostport::detail {

namespace {

// The fiber that switched to the running one; the sanitizer reports the
// stack we came from, which is how the runner's own stack becomes known.
Fiber* switchedFrom = nullptr;

#if !defined(__x86_64__)
Fiber* starting = nullptr;
void ucontextStart() { starting->body(starting); }
#endif

// Guard pages of the live fibers, so a fault there can be named.
struct GuardPage {
  const char* low;
  const char* high;
  const Fiber* fiber;
};
// Never destroyed: fibers held by other statics are torn down at exit, in
// an order across files that C++ does not fix.
std::vector<GuardPage>& guardPages() {
  static auto* pages = new std::vector<GuardPage>;
  return *pages;
}
struct sigaction previousSegv;
char signalStack[64 * 1024];

void onSegv(int signal, siginfo_t* info, void* context) {
  auto* at = static_cast<const char*>(info->si_addr);
  for (const GuardPage& g : guardPages()) {
    if (at >= g.low && at < g.high) {
      // Only async-signal-safe calls from here on.
      static const char kBefore[] = "virtual board: ";
      static const char kAfter[] = " ran off its host stack (guard page hit): deep or endless recursion\n";
      const char* label = g.fiber->label != nullptr ? g.fiber->label : "a firmware context";
      (void)!write(STDERR_FILENO, kBefore, sizeof kBefore - 1);
      (void)!write(STDERR_FILENO, label, std::strlen(label));
      (void)!write(STDERR_FILENO, kAfter, sizeof kAfter - 1);
      _exit(70);
    }
  }
  // Not ours: let whoever handled it before (a sanitizer, the default) act.
  sigaction(SIGSEGV, &previousSegv, nullptr);
  if ((previousSegv.sa_flags & SA_SIGINFO) != 0 && previousSegv.sa_sigaction != nullptr) {
    previousSegv.sa_sigaction(signal, info, context);
  }
}

// The handler runs on its own stack: the faulting one has no room left.
void installOverflowReport() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  stack_t alternate{};
  alternate.ss_sp = signalStack;
  alternate.ss_size = sizeof signalStack;
  sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_sigaction = onSegv;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &previousSegv);
}

void afterSwitch(void* fakeStack) {
#if defined(GPSCLOCK_FIBER_ASAN)
  const void* fromLow = nullptr;
  std::size_t fromBytes = 0;
  __sanitizer_finish_switch_fiber(fakeStack, &fromLow, &fromBytes);
  if (switchedFrom != nullptr && switchedFrom->mapBase == nullptr) {
    switchedFrom->stackLow = fromLow;
    switchedFrom->stackBytes = fromBytes;
  }
#else
  (void)fakeStack;
#endif
}

}  // namespace

bool createFiber(Fiber& fiber, std::size_t stackBytes, Fiber::Body body) {
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  stackBytes = (stackBytes + page - 1) / page * page;
  std::size_t mapBytes = stackBytes + page;
  void* base = mmap(nullptr, mapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return false;
  // The lowest page stays inaccessible: running off the stack faults at once.
  mprotect(base, page, PROT_NONE);
  installOverflowReport();
  guardPages().push_back({static_cast<const char*>(base), static_cast<const char*>(base) + page, &fiber});
  fiber.mapBase = base;
  fiber.mapBytes = mapBytes;
  fiber.stackLow = static_cast<char*>(base) + page;
  fiber.stackBytes = stackBytes;
  fiber.body = body;
  fiber.fakeStack = nullptr;
#if defined(GPSCLOCK_FIBER_ASAN)
  // A fiber suspended when the process ends still holds host objects in
  // its frames; the leak check is to see them as in use.
  __lsan_register_root_region(static_cast<char*>(base) + page, mapBytes - page);
#endif
#if defined(__x86_64__)
  auto* top = reinterpret_cast<std::uint64_t*>(static_cast<char*>(base) + mapBytes);
  // Frame popped by gpsclock_switch_context: a pad, r15, r14, r13, r12,
  // rbx, rbp, return address. After the return rsp is 16-byte aligned.
  std::uint64_t* sp = top - 8;
  sp[0] = 0;                                            // pad
  sp[1] = 0;                                            // r15
  sp[2] = 0;                                            // r14
  sp[3] = reinterpret_cast<std::uint64_t>(body);        // r13
  sp[4] = reinterpret_cast<std::uint64_t>(&fiber);      // r12
  sp[5] = 0;                                            // rbx
  sp[6] = 0;                                            // rbp
  sp[7] = reinterpret_cast<std::uint64_t>(&gpsclock_fiber_start);
  fiber.sp = sp;
#else
  getcontext(&fiber.context);
  fiber.context.uc_stack.ss_sp = const_cast<void*>(fiber.stackLow);
  fiber.context.uc_stack.ss_size = stackBytes;
  fiber.context.uc_link = nullptr;
  makecontext(&fiber.context, ucontextStart, 0);
#endif
  return true;
}

void destroyFiber(Fiber& fiber) {
  if (fiber.mapBase == nullptr) return;
#if defined(GPSCLOCK_FIBER_ASAN)
  // Frames left on an abandoned stack keep their poison; clear it so a later
  // mapping at the same address starts clean.
  __asan_unpoison_memory_region(fiber.mapBase, fiber.mapBytes);
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  __lsan_unregister_root_region(static_cast<char*>(fiber.mapBase) + page, fiber.mapBytes - page);
#endif
  auto& pages = guardPages();
  for (auto it = pages.begin(); it != pages.end(); ++it) {
    if (it->low == fiber.mapBase) {
      pages.erase(it);
      break;
    }
  }
  munmap(fiber.mapBase, fiber.mapBytes);
  fiber.mapBase = nullptr;
  fiber.mapBytes = 0;
}

void switchFiber(Fiber& from, Fiber& to, bool fromEnds) {
  switchedFrom = &from;
#if defined(GPSCLOCK_FIBER_ASAN)
  __sanitizer_start_switch_fiber(fromEnds ? nullptr : &from.fakeStack, to.stackLow, to.stackBytes);
#else
  (void)fromEnds;
#endif
#if defined(__x86_64__)
  gpsclock_switch_context(&from.sp, to.sp);
#else
  starting = &to;  // read only by a fiber's first entry
  swapcontext(&from.context, &to.context);
#endif
  afterSwitch(from.fakeStack);
}

void fiberStarted() { afterSwitch(nullptr); }

}  // namespace hostport::detail
