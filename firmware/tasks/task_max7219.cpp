#include "tasks/task_max7219.h"

#include "board/devices.h"
#include "tasks/display_mail.h"

namespace {

// Every item rewrites the whole image, whatever part of it changed.
void showLed(const MAX7219MailItem& item) {
  max7219.setAsciiStr(item.pos, item.str);
  max7219.updateDisplay();
}

}  // namespace

void TaskMax7219(void const* argument) {
  (void)argument;
  createMax7219Mail();
  osDelay(max7219.clearDevice());
  osDelay(max7219.enableDevice());
  osDelay(max7219.initDevice());
  for (;;) takeMax7219Mail(showLed);
}
