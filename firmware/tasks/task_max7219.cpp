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
  // The chip is programmed and blanked while still in shutdown, and display
  // test (which some modules power up in, and which lights every segment
  // even in shutdown) is cleared first; only then is the display switched on.
  osDelay(max7219.initDevice());
  osDelay(max7219.clearDevice());
  osDelay(max7219.enableDevice());
  for (;;) takeMax7219Mail(showLed);
}
