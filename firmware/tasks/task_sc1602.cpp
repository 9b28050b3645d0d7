#include "tasks/task_sc1602.h"

#include "board/devices.h"
#include "tasks/display_mail.h"

namespace {

// Rows 0 to 3; the version line is exactly 20 characters.
const char* const kSplashLines[4] = {
    "SC2004+BME280+GPS",
    " GPS U-blox NEO-M8N",
    "   Morvandelquist",
    "V1.0.0 gpsclock team",
};

constexpr uint32_t kPowerUpMs = 50;
constexpr uint32_t kSplashMs = 3000;
constexpr uint32_t kClearPauseMs = 1000;
constexpr uint32_t kDisplayModeMs = 100;

void applyCommand(uint8_t cmd) {
  switch (cmd) {
    case kLcdClear:
      // The clear takes the controller its long execution time; the pause
      // after it also keeps the cleared screen up before new text.
      osDelay(kClearPauseMs);
      sc1602.clearDisplay();
      osDelay(kClearPauseMs);
      break;
    case kLcdDisplayOn:
    case kLcdCursorOn:
    case kLcdCursorBlink:
      // The display stays on; the cursor shows for 4 and 8, blinking for 8.
      sc1602.setDisplayOnOff(true, cmd != kLcdDisplayOn, cmd == kLcdCursorBlink);
      osDelay(kDisplayModeMs);
      break;
    default:
      break;
  }
}

// The command first, then the text, also for a command-only item.
void showLcd(const SC1602MailItem& item) {
  applyCommand(item.cmd);
  sc1602.setCursorPosition(item.row, item.col);
  sc1602.displayString(item.str);
}

}  // namespace

void TaskSc1602(void const* argument) {
  (void)argument;
  createSc1602Mail();
  // The address scan uses the same two pins until well before this ends.
  osDelay(kPowerUpMs);
  sc1602.initialize();
  sc1602.setCustomFont();
  for (uint8_t row = 0; row < 4; ++row) {
    sc1602.setCursorPosition(row, 0);
    sc1602.displayString(kSplashLines[row]);
  }
  sc1602.setDisplayOnOff(true, false, false);
  osDelay(kSplashMs);
  for (;;) takeSc1602Mail(showLcd);
}
