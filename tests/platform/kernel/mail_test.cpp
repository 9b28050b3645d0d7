// Mail queues: statuses, the allocation search, waiting receivers.
#include "kernel_fixture.h"

namespace kerneltest {
namespace {

using Reason = hostport::RunResult::Reason;

// The tests create small mail queues inside tasks and follow blocks through alloc, put, get and
// free. A block belongs to its receiver after a get and returns to the pool only when freed, so
// puts and gets alone do not make room for new allocations. Most run in a single task and check
// return codes and pointers. Two others pair a blocked receiver with a sending task or interrupt
// through a static handle, where task priorities make sure the queue exists before the first send.
// This odd-sized item shows how blocks are spaced.
struct Item21 {
  char bytes[21];
};

class MailTest : public KernelTest {
 protected:
  // Runs `body` in one task of normal priority.
  void inTask(std::function<void()> body) {
    bootTasks({{"mailer", osPriorityNormal, std::move(body)}});
    // When the body returns its task blocks forever, so the run reaches its 20 ms unless something
    // halts the board.
    ASSERT_EQ(runMs(20).reason, Reason::kReachedTime) << hostport::haltMessage();
  }
};

TEST_F(MailTest, NullHandleGivesParameterErrorsAndNoBlock) {
  inTask([] {
    // Even with an endless wait, a null handle must return at once instead of blocking the task.
    EXPECT_EQ(osMailAlloc(nullptr, osWaitForever), nullptr);
    int local = 0;
    EXPECT_EQ(osMailPut(nullptr, &local), osErrorParameter);
    osEvent event = osMailGet(nullptr, 0);
    EXPECT_EQ(event.status, osErrorParameter);
    EXPECT_EQ(event.def.mail_id, nullptr);
    EXPECT_EQ(osMailFree(nullptr, &local), osErrorParameter);
  });
}

TEST_F(MailTest, StatusesThroughAFullRound) {
  inTask([] {
    osMailQDef(pair, 2, Item21);
    osMailQId q = osMailCreate(osMailQ(pair), nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(os_mailQ_cb_pair, q) << "the control variable receives the handle";

    EXPECT_EQ(osMailGet(q, 0).status, osOK) << "empty, no wait";
    TickType_t before = xTaskGetTickCount();
    EXPECT_EQ(osMailGet(q, 3).status, osEventTimeout);
    EXPECT_EQ(xTaskGetTickCount() - before, 3u);

    auto* a = static_cast<char*>(osMailAlloc(q, osWaitForever));
    auto* b = static_cast<char*>(osMailAlloc(q, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b - a, 24) << "21-byte blocks are laid out 24 bytes apart";
    EXPECT_EQ(osMailAlloc(q, 0), nullptr) << "all blocks taken";

    // Putting b before a makes the order of the gets depend on the puts and not on the addresses.
    EXPECT_EQ(osMailPut(q, b), osOK);
    EXPECT_EQ(osMailPut(q, a), osOK);
    // The queue has as many slots as blocks, so only putting the same block twice can overfill it.
    EXPECT_EQ(osMailPut(q, a), osErrorOS) << "a third put finds both slots filled";

    osEvent first = osMailGet(q, osWaitForever);
    EXPECT_EQ(first.status, osEventMail);
    EXPECT_EQ(first.value.p, b) << "first in, first out";
    EXPECT_EQ(first.def.mail_id, q);
    EXPECT_EQ(osMailGet(q, 0).value.p, a);

    int local = 0;
    EXPECT_EQ(osMailFree(q, &local), osErrorParameter) << "not of the pool";
    // The address lies within the pool but is not the start of a block, so a plain range check
    // would not be enough.
    EXPECT_EQ(osMailFree(q, a + 1), osErrorParameter) << "inside a block";
    EXPECT_EQ(osMailFree(q, a), osOK);
    EXPECT_EQ(osMailFree(q, b), osOK);
    EXPECT_NE(osMailAlloc(q, 0), nullptr) << "freed blocks are handed out again";
  });
}

TEST_F(MailTest, AllocationSearchStartsAtTheLastBlockHandedOutAndWraps) {
  inTask([] {
    osMailQDef(four, 4, std::uint32_t);
    osMailQId q = osMailCreate(osMailQ(four), nullptr);
    void* blocks[4];
    // After this loop blocks[3] is the last one handed out, and the next search begins there.
    for (auto& block : blocks) block = osMailAlloc(q, 0);
    osMailFree(q, blocks[1]);
    osMailFree(q, blocks[3]);
    // A search from the lowest block would return blocks[1] here.
    EXPECT_EQ(osMailAlloc(q, 0), blocks[3]) << "the last one handed out is free again: taken first";
    EXPECT_EQ(osMailAlloc(q, 0), blocks[1]) << "search wraps past the end to the start";
    EXPECT_EQ(osMailAlloc(q, 0), nullptr);
    osMailFree(q, blocks[0]);
    // The last one handed out was blocks[1], so the search passes 2 and 3 and wraps to 0.
    EXPECT_EQ(osMailAlloc(q, 0), blocks[0]);
  });
}

TEST_F(MailTest, PutWakesAWaitingReceiverThatOutranksTheSender) {
  std::vector<std::string> log;
  static osMailQId q;
  q = nullptr;
  bootTasks({{"sender", osPriorityIdle,
              [&] {
                // Although created first, the sender has idle priority, so the receiver has
                // already made the queue and blocked on it.
                auto* item = static_cast<std::uint32_t*>(osMailAlloc(q, 0));
                *item = 7;
                // Logged before the call because the switch to the receiver happens inside
                // osMailPut.
                log.push_back("put");
                osMailPut(q, item);
                log.push_back("sender goes on");
              }},
             {"receiver", osPriorityNormal, [&] {
                osMailQDef(box, 1, std::uint32_t);
                q = osMailCreate(osMailQ(box), nullptr);
                osEvent event = osMailGet(q, osWaitForever);
                log.push_back("got " + std::to_string(*static_cast<std::uint32_t*>(event.value.p)));
                osMailFree(q, event.value.p);
              }}});
  ASSERT_EQ(runMs(3).reason, Reason::kReachedTime);
  EXPECT_EQ(log, (std::vector<std::string>{"put", "got 7", "sender goes on"}));
}

TEST_F(MailTest, InterruptAllocatesAndPutsForAWaitingTask) {
  static osMailQId q;
  q = nullptr;
  TickType_t gotAt = 0;
  std::uint32_t value = 0;
  TestInterrupt::install([] {
    // The handler cannot block, so it allocates without a wait.
    auto* item = static_cast<std::uint32_t*>(osMailAlloc(q, 0));
    *item = 42;
    // The handler makes no yield call of its own, so the put has to bring about the switch. If the
    // receiver had to wait for the next tick, it would read 5 instead of 4.
    osMailPut(q, item);
  });
  TestInterrupt::pendAt(engine::msToCycles(4) + 300);
  bootTasks({{"receiver", osPriorityNormal, [&] {
                osMailQDef(box, 2, std::uint32_t);
                q = osMailCreate(osMailQ(box), nullptr);
                // The limit of 10 ticks lies beyond the 8 ms run, so a timeout cannot pass for a
                // wake-up.
                osEvent event = osMailGet(q, 10);
                gotAt = xTaskGetTickCount();
                value = event.status == osEventMail ? *static_cast<std::uint32_t*>(event.value.p) : 0;
              }},
             {"busy", osPriorityIdle, [] {
                // Never blocks, so the interrupt arrives while a lower task is running.
                for (;;) mcu::charge(1000);
              }}});
  ASSERT_EQ(runMs(8).reason, Reason::kReachedTime);
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(gotAt, 4u) << "woken within the interrupt's tick, before its time limit";
}

TEST_F(MailTest, CreationFailsWhenTheHeapIsShortAndTakesNothing) {
  inTask([] {
    size_t freeBefore = xPortGetFreeHeapSize();
    // At 24 bytes a block, 1000 items need 24000 bytes, more than the whole 15256-byte heap.
    osMailQDef(huge, 1000, Item21);
    EXPECT_EQ(osMailCreate(osMailQ(huge), nullptr), nullptr);
    EXPECT_EQ(os_mailQ_cb_huge, nullptr);
    // A failed creation must not keep a part it had already allocated.
    EXPECT_EQ(xPortGetFreeHeapSize(), freeBefore);
  });
}

}  // namespace
}  // namespace kerneltest
