// The kernel heap: one arena of configTOTAL_HEAP_SIZE bytes, first fit over an
// address-ordered free list, neighbours merged on free.
//
// Every block starts with an 8-byte header {next free block, size}; sizes
// include the header and are multiples of 8, so every payload is 8-byte
// aligned. Offsets instead of pointers keep the header 8 bytes on 64-bit
// hosts too, so the same requests fit or fail on the host and on the chip.
#include <cstring>

#include "kernel_internal.h"

namespace kernel {

namespace {

constexpr std::uint32_t kArenaBytes = configTOTAL_HEAP_SIZE;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kAllocatedBit = 0x80000000u;
constexpr std::uint32_t kMinimumSplit = 2 * kHeapBlockHeaderBytes;

static_assert(kArenaBytes % kHeapAlignment == 0, "arena must be a whole number of alignment units");

struct BlockHeader {
  std::uint32_t nextFree;  // offset of the next free block, or kNone
  std::uint32_t size;      // bytes including this header; top bit: allocated
};

alignas(kHeapAlignment) unsigned char arena[kArenaBytes];
std::uint32_t firstFree = kNone;
std::uint32_t freeBytes = 0;
std::uint32_t minimumEverFree = 0;
bool initialised = false;

BlockHeader* header(std::uint32_t offset) { return reinterpret_cast<BlockHeader*>(arena + offset); }

void initialise() {
  firstFree = 0;
  header(0)->nextFree = kNone;
  header(0)->size = kArenaBytes;
  freeBytes = kArenaBytes;
  minimumEverFree = kArenaBytes;
  initialised = true;
}

// Links a free block into the address-ordered list, merging neighbours.
void insertFree(std::uint32_t offset) {
  std::uint32_t prev = kNone;
  std::uint32_t next = firstFree;
  while (next != kNone && next < offset) {
    prev = next;
    next = header(next)->nextFree;
  }
  BlockHeader* block = header(offset);
  if (next != kNone && offset + block->size == next) {
    block->size += header(next)->size;
    block->nextFree = header(next)->nextFree;
  } else {
    block->nextFree = next;
  }
  if (prev != kNone && prev + header(prev)->size == offset) {
    header(prev)->size += block->size;
    header(prev)->nextFree = block->nextFree;
  } else if (prev != kNone) {
    header(prev)->nextFree = offset;
  } else {
    firstFree = offset;
  }
}

}  // namespace

void* heapAllocate(std::size_t size) {
  if (!initialised) initialise();
  if (size == 0 || size > kArenaBytes) return nullptr;
  std::uint32_t wanted =
      static_cast<std::uint32_t>((size + kHeapAlignment - 1) & ~(kHeapAlignment - 1)) + kHeapBlockHeaderBytes;
  if (wanted > freeBytes) return nullptr;

  void* result = nullptr;
  enterCritical();
  std::uint32_t prev = kNone;
  for (std::uint32_t at = firstFree; at != kNone; prev = at, at = header(at)->nextFree) {
    BlockHeader* block = header(at);
    if (block->size < wanted) continue;
    std::uint32_t rest = block->size - wanted;
    std::uint32_t follower = block->nextFree;
    if (rest >= kMinimumSplit) {
      std::uint32_t split = at + wanted;
      header(split)->size = rest;
      header(split)->nextFree = follower;
      follower = split;
      block->size = wanted;
    }
    if (prev == kNone) {
      firstFree = follower;
    } else {
      header(prev)->nextFree = follower;
    }
    freeBytes -= block->size;
    if (freeBytes < minimumEverFree) minimumEverFree = freeBytes;
    block->size |= kAllocatedBit;
    block->nextFree = kNone;
    result = arena + at + kHeapBlockHeaderBytes;
    break;
  }
  exitCritical();
  return result;
}

void heapFree(void* pointer, const char* call) {
  if (pointer == nullptr) return;
  if (!initialised) initialise();
  auto* bytes = static_cast<unsigned char*>(pointer);
  if (!heapOwns(pointer) || bytes < arena + kHeapBlockHeaderBytes) badUse(call, "the pointer is not from the heap");
  auto offset = static_cast<std::uint32_t>(bytes - arena) - static_cast<std::uint32_t>(kHeapBlockHeaderBytes);
  if (offset % kHeapAlignment != 0 || (header(offset)->size & kAllocatedBit) == 0) {
    badUse(call, "the pointer is not an allocated heap block (freed twice, or inside a block)");
  }
  BlockHeader* block = header(offset);
  enterCritical();
  block->size &= ~kAllocatedBit;
  freeBytes += block->size;
  insertFree(offset);
  exitCritical();
}

bool heapOwns(const void* pointer) {
  auto* bytes = static_cast<const unsigned char*>(pointer);
  return bytes >= arena && bytes < arena + kArenaBytes;
}

void heapReset() {
  std::memset(arena, 0, sizeof arena);
  initialise();
}

}  // namespace kernel

extern "C" void* pvPortMalloc(size_t size) {
  kernel::enterKernel();
  kernel::forbidInterrupt("pvPortMalloc");
  return kernel::heapAllocate(size);
}

extern "C" void vPortFree(void* block) {
  kernel::enterKernel();
  kernel::forbidInterrupt("vPortFree");
  kernel::heapFree(block, "vPortFree");
}

extern "C" size_t xPortGetFreeHeapSize(void) {
  kernel::enterKernel();
  if (!kernel::initialised) kernel::initialise();
  return kernel::freeBytes;
}

extern "C" size_t xPortGetMinimumEverFreeHeapSize(void) {
  kernel::enterKernel();
  if (!kernel::initialised) kernel::initialise();
  return kernel::minimumEverFree;
}

namespace kernel {

std::size_t heapFreeBytes() { return initialised ? freeBytes : kArenaBytes; }

std::size_t heapMinimumEverFreeBytes() { return initialised ? minimumEverFree : kArenaBytes; }

}  // namespace kernel
