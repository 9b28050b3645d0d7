#include "tasks/task_bme280.h"

#include "board/devices.h"
#include "tasks/display_mail.h"

namespace {

constexpr LcdField kHome{0, 0};

// A command with an empty text, so nothing is written after it. Dropped
// without a note when the queue is missing or full.
void sendLcdCommand(uint8_t cmd) {
  SC1602MailItem* item = allocSc1602Mail(nullptr);
  if (item == nullptr) return;
  item->str[0] = '\0';
  putSc1602Mail(item, kHome, cmd);
}

}  // namespace

void TaskBme280(void const* argument) {
  (void)argument;
  sendLcdCommand(kLcdDisplayOn);
  osDelay(100);
  sendLcdCommand(kLcdClear);
  osDelay(1000);
  for (;;) osDelay(static_cast<uint32_t>(bme280.handler()));
}
