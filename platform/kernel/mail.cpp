// Mail queues: a pool of fixed-size blocks and a FIFO of block numbers with
// one slot per block, in one heap allocation:
//   [control: kMailControlBytes][slots: 4 x count][in-use markers][blocks]
#include <cstring>
#include <new>

#include "cmsis_os.h"
#include "kernel_internal.h"

// Control part of a queue, which tracks each block twice: its marker says whether it is handed
// out, and a slot holds its number while it waits to be read. A block goes from osMailAlloc to
// osMailPut to osMailGet and stays marked until osMailFree, so the reader owns it in between.
// Waiting tasks are linked here and re-check the queue themselves once woken.
struct os_mailQ_cb {
  std::uint32_t magic;
  std::uint32_t count;      // blocks (and queue slots)
  std::uint32_t itemSize;   // bytes per block, a multiple of 4
  std::uint32_t head;       // slot read next
  std::uint32_t used;       // slots filled
  std::uint32_t lastAlloc;  // where the next allocation search starts
  kernel::List waiters;     // tasks in osMailGet, most urgent first

  std::uint32_t* slots() { return reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(this) +
                                                                   kernel::kMailControlBytes); }
  std::uint8_t* markers() { return reinterpret_cast<std::uint8_t*>(slots() + count); }
  // The marker bytes are padded to a multiple of 4 so that blocks start on a word boundary. With 5
  // blocks, slots start at byte 104, markers at 124 and blocks at 132.
  unsigned char* blocks() { return markers() + ((count + 3u) & ~3u); }
};

namespace kernel {

namespace {

constexpr std::uint32_t kMailMagic = 0x4D61696Cu;

static_assert(sizeof(os_mailQ_cb) <= kMailControlBytes, "mail control outgrew its heap budget");
static_assert(kMailControlBytes % kHeapAlignment == 0, "slots must stay aligned");

void checkQueue(osMailQId queue, const char* call) {
  bool aligned = reinterpret_cast<std::uintptr_t>(queue) % kHeapAlignment == 0;
  // The order matters: alignment and heap range are tested before magic is read, so a stray
  // pointer is not dereferenced.
  if (!aligned || !heapOwns(queue) || queue->magic != kMailMagic) badUse(call, "the handle is not a mail queue");
}

// Block number of `mail`, or count if it is not one of the queue's blocks.
std::uint32_t blockIndex(osMailQId queue, const void* mail) {
  auto* bytes = static_cast<const unsigned char*>(mail);
  const unsigned char* base = queue->blocks();
  if (bytes < base || bytes >= base + static_cast<std::size_t>(queue->count) * queue->itemSize) return queue->count;
  auto offset = static_cast<std::size_t>(bytes - base);
  // A pointer into the middle of a block is refused too. With 12-byte blocks, offset 24 is block
  // 2, while offset 30 yields count.
  if (offset % queue->itemSize != 0) return queue->count;
  return static_cast<std::uint32_t>(offset / queue->itemSize);
}

// The queue's state is touched with the kernel interrupts masked, from a
// task (critical section) or an interrupt (raised mask).
struct Masked {
  // Decided once at construction, so the destructor undoes the same kind of masking on every
  // return path.
  bool isr = port::inInterrupt();
  std::uint32_t previous = 0;
  Masked() {
    if (isr) {
      previous = port::raiseInterruptMask();
    } else {
      enterCritical();
    }
  }
  ~Masked() {
    if (isr) {
      port::restoreInterruptMask(previous);
    } else {
      exitCritical();
    }
  }
  Masked(const Masked&) = delete;
  Masked& operator=(const Masked&) = delete;
};

// Entry of the mail services; false for a null handle.
bool enterMailService(osMailQId queue, const char* call) {
  enterKernel();
  requireKernelInterrupt(call);
  if (queue == nullptr) return false;
  checkQueue(queue, call);
  return true;
}

void addWaiter(osMailQId queue, TaskControlBlock* task) {
  ListNode* pos = queue->waiters.first();
  while (pos != queue->waiters.end() && taskOfEventNode(pos)->priority >= task->priority) pos = pos->next;
  List::insertBefore(pos, &task->eventNode);
}

}  // namespace

}  // namespace kernel

extern "C" osMailQId osMailCreate(const osMailQDef_t* def, osThreadId) {
  kernel::enterKernel();
  kernel::forbidInterrupt("osMailCreate");
  if (def == nullptr) kernel::badUse("osMailCreate", "null mail queue definition");
  if (def->queue_sz == 0) kernel::badUse("osMailCreate", "mail queue definition with 0 blocks");
  if (def->item_sz == 0) kernel::badUse("osMailCreate", "mail queue definition with 0-byte blocks");
  // Sizes are computed in 64 bits because 65536 blocks of 65536 bytes would come out as 0 in 32
  // bits and slip under the heap limit.
  std::uint64_t itemSize = (static_cast<std::uint64_t>(def->item_sz) + 3u) & ~std::uint64_t{3};
  std::uint64_t count = def->queue_sz;
  std::uint64_t bytes = kernel::kMailControlBytes + 4 * count + ((count + 3) & ~std::uint64_t{3}) + count * itemSize;
  if (bytes > configTOTAL_HEAP_SIZE) return nullptr;
  void* memory = kernel::heapAllocate(static_cast<std::size_t>(bytes));
  if (memory == nullptr) return nullptr;
  // The empty parentheses zero head, used and lastAlloc before the waiter list links to itself.
  // Slots need no clearing, since each is written by a put before it is read.
  auto* queue = ::new (memory) os_mailQ_cb();
  queue->magic = kernel::kMailMagic;
  queue->count = static_cast<std::uint32_t>(count);
  queue->itemSize = static_cast<std::uint32_t>(itemSize);
  std::memset(queue->markers(), 0, queue->count);
  if (def->cb != nullptr) *def->cb = queue;
  return queue;
}

extern "C" void* osMailAlloc(osMailQId queue, uint32_t) {
  if (!kernel::enterMailService(queue, "osMailAlloc")) return nullptr;
  kernel::Masked masked;
  for (std::uint32_t i = 0; i < queue->count; ++i) {
    // The search wraps around: with 4 blocks and lastAlloc 2 it tries 2, 3, 0, 1. It returns null
    // at once when all are taken, whatever timeout was passed.
    std::uint32_t index = (queue->lastAlloc + i) % queue->count;
    if (queue->markers()[index] == 0) {
      queue->markers()[index] = 1;
      queue->lastAlloc = index;
      return queue->blocks() + static_cast<std::size_t>(index) * queue->itemSize;
    }
  }
  return nullptr;
}

extern "C" osStatus osMailPut(osMailQId queue, void* mail) {
  if (!kernel::enterMailService(queue, "osMailPut")) return osErrorParameter;
  std::uint32_t index = kernel::blockIndex(queue, mail);
  if (index == queue->count) kernel::badUse("osMailPut", "the block is not one of this queue's");
  if (queue->markers()[index] == 0) kernel::badUse("osMailPut", "the block was not allocated (osMailAlloc)");
  kernel::Masked masked;
  if (queue->used == queue->count) return osErrorOS;
  // The free slot follows the filled ones, wrapping at the end: head 3 with 2 used of 4 gives slot
  // 1.
  queue->slots()[(queue->head + queue->used) % queue->count] = index;
  ++queue->used;
  if (!queue->waiters.empty()) {
    TaskControlBlock* waiter = kernel::taskOfEventNode(queue->waiters.first());
    // One mail wakes one waiter, the most urgent. A switch is requested only if it outranks the
    // running task.
    if (kernel::unblock(waiter)) kernel::port::requestSwitch();
  }
  return osOK;
}

extern "C" osEvent osMailGet(osMailQId queue, uint32_t millisec) {
  osEvent event{};
  event.def.mail_id = queue;
  if (!kernel::enterMailService(queue, "osMailGet")) {
    event.status = osErrorParameter;
    return event;
  }
  bool isr = kernel::port::inInterrupt();
  std::uint32_t wait = isr ? 0 : millisec == osWaitForever ? kernel::kForever : millisec;
  // An absolute deadline keeps repeated wake-ups from extending the wait: starting at tick 1000
  // with 50, a task that finds nothing at 1020 blocks for only 30 more.
  std::uint64_t deadline = kernel::tickCount64() + millisec;
  for (;;) {
    {
      kernel::Masked masked;
      if (queue->used != 0) {
        std::uint32_t index = queue->slots()[queue->head];
        queue->head = (queue->head + 1) % queue->count;
        --queue->used;
        event.status = osEventMail;
        event.value.p = queue->blocks() + static_cast<std::size_t>(index) * queue->itemSize;
        return event;
      }
      std::uint64_t now = kernel::tickCount64();
      if (wait == 0 || (wait != kernel::kForever && now >= deadline)) {
        // An empty queue gives osOK when no waiting was allowed, and osEventTimeout only after a
        // limited wait has run out.
        event.status = wait == 0 ? osOK : osEventTimeout;
        return event;
      }
      if (!kernel::schedulerStarted()) kernel::badUse("osMailGet", "would wait before the scheduler started");
      if (kernel::schedulerSuspended()) kernel::badUse("osMailGet", "would wait with the scheduler suspended");
      TaskControlBlock* self = kernel::currentTask();
      kernel::addWaiter(queue, self);
      // The task switch happens when masked leaves this scope, so queueing and blocking are one
      // step and no put can fall between them.
      kernel::blockCurrent(wait == kernel::kForever ? kernel::kForever : static_cast<std::uint32_t>(deadline - now));
    }
    // Woken by a put or by the time limit; look again.
  }
}

extern "C" osStatus osMailFree(osMailQId queue, void* mail) {
  if (!kernel::enterMailService(queue, "osMailFree")) return osErrorParameter;
  std::uint32_t index = kernel::blockIndex(queue, mail);
  if (index == queue->count) return osErrorParameter;
  kernel::Masked masked;
  // Clearing the marker is what makes the block available to osMailAlloc again; its contents are
  // left as they were.
  queue->markers()[index] = 0;
  return osOK;
}
