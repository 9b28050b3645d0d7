// The 15256-byte heap: alignment, accounting, exhaustion, coalescing, and
// what tasks take from it and give back.
#include <cstdint>

#include "kernel_fixture.h"

namespace kerneltest {
namespace {

using Reason = hostport::RunResult::Reason;

// These tests compare the free heap size before and after each operation with sizes worked out
// here. Most run their body in main and halt before the scheduler starts, so no idle task takes
// heap and the figures are exact. The last one lets the scheduler run, because an ended task gives
// its memory back only once the idle task has had time to free it.
constexpr size_t kHeap = configTOTAL_HEAP_SIZE;
// Rounds the request up to a multiple of 8 and adds an 8-byte header: 1 and 8 both give 16, 9
// gives 24, 1000 gives 1008.
constexpr size_t blockBytes(size_t request) { return (request + 7) / 8 * 8 + 8; }
constexpr size_t kTcbBlock = blockBytes(kernel::kTaskControlBlockBytes);

class HeapTest : public KernelTest {
 protected:
  // Runs `body` in main, before the scheduler (the heap works there too),
  // then stops the board.
  void inMain(std::function<void()> body) {
    boot([body] {
      body();
      // Halting here keeps osKernelStart from running. The message checked below also shows that
      // the body came to its end and no misuse stopped the board first.
      hostport::halt("scenario done");
    });
    ASSERT_EQ(runMs(1).reason, Reason::kHalted);
    EXPECT_EQ(hostport::haltMessage(), "scenario done");
  }
};

TEST_F(HeapTest, BlocksAreAlignedAndChargedWithTheirHeader) {
  inMain([] {
    EXPECT_EQ(xPortGetFreeHeapSize(), kHeap);
    for (size_t request : {1u, 7u, 8u, 9u, 100u, 1023u}) {
      size_t before = xPortGetFreeHeapSize();
      void* p = pvPortMalloc(request);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u) << request;
      EXPECT_EQ(before - xPortGetFreeHeapSize(), blockBytes(request)) << request;
    }
  });
}

TEST_F(HeapTest, ExhaustionReturnsNullAndKeepsTheMinimum) {
  inMain([] {
    EXPECT_EQ(pvPortMalloc(0), nullptr);
    EXPECT_EQ(pvPortMalloc(kHeap), nullptr) << "the header does not fit";
    std::vector<void*> blocks;
    while (void* p = pvPortMalloc(1000)) blocks.push_back(p);
    // 15256 / 1008 gives 15 blocks, which leaves 136 bytes free.
    EXPECT_EQ(blocks.size(), kHeap / blockBytes(1000));
    size_t left = xPortGetFreeHeapSize();
    EXPECT_EQ(left, kHeap - blocks.size() * blockBytes(1000));
    for (void* p : blocks) vPortFree(p);
    EXPECT_EQ(xPortGetFreeHeapSize(), kHeap);
    // The low-water mark stays at those 136 bytes although everything has been freed again.
    EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), left);
    // This request and its header take the whole heap, so it fits only if no split remains.
    EXPECT_NE(pvPortMalloc(kHeap - 8), nullptr) << "all blocks merged back into one";
  });
}

TEST_F(HeapTest, FreedNeighboursMergeAndFirstFitTakesTheLowest) {
  inMain([] {
    auto* a = static_cast<char*>(pvPortMalloc(1000));
    auto* b = static_cast<char*>(pvPortMalloc(1000));
    // Staying allocated, c separates the merged block from the free tail. Without the merge, the
    // 2000 bytes would land behind c.
    auto* c = static_cast<char*>(pvPortMalloc(1000));
    vPortFree(b);
    vPortFree(a);  // merges with b behind it
    EXPECT_EQ(pvPortMalloc(2000), a) << "a and b form one free block at a";
    vPortFree(a);
    EXPECT_EQ(pvPortMalloc(16), a) << "first fit: lowest free address";
    auto* d = static_cast<char*>(pvPortMalloc(16));
    EXPECT_EQ(d, a + blockBytes(16)) << "split off the same free block";
    (void)c;
  });
}

TEST_F(HeapTest, TaskCreationTakesStackAndControlBlockOrNothing) {
  static const osThreadDef_t def{"t", [](const void*) {
                                   for (;;) osDelay(1000);
                                 },
                                 osPriorityIdle, 0, 100};
  // A stack of 100 words is 400 bytes and takes a 408-byte block; the control block comes on top.
  const size_t need = blockBytes(400) + kTcbBlock;
  inMain([need] {
    size_t before = xPortGetFreeHeapSize();
    ASSERT_NE(osThreadCreate(&def, nullptr), nullptr);
    EXPECT_EQ(before - xPortGetFreeHeapSize(), need);

    // Leave exactly one 8-byte unit too little, then exactly enough.
    size_t fill = xPortGetFreeHeapSize() - need;  // its block is fill + 8 bytes
    void* filler = pvPortMalloc(fill);
    ASSERT_NE(filler, nullptr);
    ASSERT_EQ(xPortGetFreeHeapSize(), need - 8);
    EXPECT_EQ(osThreadCreate(&def, nullptr), nullptr);
    EXPECT_EQ(xPortGetFreeHeapSize(), need - 8) << "a failed creation gives its stack back";
    vPortFree(filler);
    // Eight bytes less in the filler leave exactly what one more task needs, so that creation
    // empties the heap.
    void* smaller = pvPortMalloc(fill - 8);
    ASSERT_EQ(xPortGetFreeHeapSize(), need);
    EXPECT_NE(osThreadCreate(&def, nullptr), nullptr);
    EXPECT_EQ(xPortGetFreeHeapSize(), 0u);
    (void)smaller;
  });
}

TEST_F(HeapTest, EndedTaskIsFreedByTheIdleTask) {
  size_t withTask = 0;
  size_t afterCleanup = 0;
  std::size_t tasksWith = 0;
  std::size_t tasksAfter = 0;
  bool ranOn = false;
  bootTasks({{"watcher", osPriorityNormal,
              [&] {
                withTask = xPortGetFreeHeapSize();  // the ender has not run yet
                tasksWith = kernel::taskCount();
                // During this sleep the ender runs and ends itself, and the idle task then frees
                // its stack and control block.
                osDelay(3);
                afterCleanup = xPortGetFreeHeapSize();
                tasksAfter = kernel::taskCount();
              }},
             {"ender", osPriorityIdle,
              [&] {
                osThreadTerminate(osThreadGetId());
                ranOn = true;
              },
              256}});
  ASSERT_EQ(runMs(6).reason, Reason::kReachedTime) << hostport::haltMessage();
  EXPECT_FALSE(ranOn);
  // The ender's 256 stack words are 1024 bytes, so 1032 with the header, plus its control block.
  EXPECT_EQ(afterCleanup - withTask, blockBytes(256 * 4) + kTcbBlock);
  EXPECT_EQ(tasksWith - tasksAfter, 1u);
}

}  // namespace
}  // namespace kerneltest
