// Display mail: the two queues that carry display updates to the tasks that
// own the displays, the byte layout of their items, the LCD command codes,
// the screen map, and the producer and consumer steps every sender and both
// display tasks follow.
//
// Producer convention, for every item: allocate without blocking (a null
// item when the queue does not exist yet or every item is in use); on a
// null item print the site's console note, if it has one, and skip the
// update; otherwise fill every field (items are not cleared between uses)
// and put it. Nothing is retried. Items put while the display task is
// busy or waits (the LCD's splash and its commands' pauses) wait in the
// queue, in order.
//
// An item belongs to its producer from allocation to put, and to the
// display task from get to free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cmsis_os.h"

// 21 bytes: a text for the 8-digit LED display, starting at digit pos
// (0 = leftmost). A '.' lights the decimal point of the digit before it.
struct MAX7219MailItem {
  uint8_t pos;
  char str[20];  // NUL-terminated, at most 19 characters
};

// 24 bytes: a command for the LCD, then a text written from (row, col) on.
struct SC1602MailItem {
  uint8_t row;   // 0..3
  uint8_t col;   // 0..19
  uint8_t cmd;   // one of the kLcd... command codes, applied before the text
  char str[21];  // NUL-terminated, at most 20 characters
};

static_assert(sizeof(MAX7219MailItem) == 21, "LED mail item is a 21-byte format");
static_assert(sizeof(SC1602MailItem) == 24, "LCD mail item is a 24-byte format");

constexpr uint32_t kMax7219MailItems = 2;
constexpr uint32_t kSc1602MailItems = 8;

// LCD command codes. Any other value is treated as kLcdNoCommand.
constexpr uint8_t kLcdNoCommand = 0;
constexpr uint8_t kLcdClear = 1;          // wait 1000 ms, clear, wait 1000 ms
constexpr uint8_t kLcdDisplayOn = 2;      // display on, cursor off, blink off; wait 100 ms
constexpr uint8_t kLcdCursorOn = 4;       // display on, cursor on, blink off; wait 100 ms
constexpr uint8_t kLcdCursorBlink = 8;    // display on, cursor on, blink on; wait 100 ms

// The commands that hold the LCD task in a wait before their text.
constexpr bool lcdCommandWaits(uint8_t cmd) {
  return cmd == kLcdClear || cmd == kLcdDisplayOn || cmd == kLcdCursorOn || cmd == kLcdCursorBlink;
}

// Screen map of the 20x4 LCD: where each field's text starts.
struct LcdField {
  uint8_t row;
  uint8_t col;
};
constexpr LcdField kLcdDate{0, 0};          // "%3d/%02d/%02d  "       clock task, count 945
constexpr LcdField kLcdTime{0, 12};         // "%02d:%02d:%02d"        clock task, count 0
constexpr LcdField kLcdClimate{1, 0};       // temperature, humidity   readout, count 405
constexpr LcdField kLcdWeekday{1, 15};      // "[%s]"                  clock task, count 945
constexpr LcdField kLcdPressure{2, 0};      // "%4d.%02dhPa"           readout, count 405
constexpr LcdField kLcdSatellites{2, 12};   // "S%02d,F%d,%s"          clock task, count 555
constexpr LcdField kLcdPosition{3, 0};      // "%2d.%05dN,%3d.%05dE"   clock task, count 555

// LED digit map: the whole time at count 0, seconds and hundredths every
// 10 ms.
constexpr uint8_t kLedTimePos = 0;
constexpr uint8_t kLedHundredthsPos = 4;

// The queue definitions (block count, block size, control variable) and
// their handles. A handle is null until its display task has created the
// queue; producers read it at every send.
extern const osMailQDef_t os_mailQ_def_MAX7219Mail;
extern const osMailQDef_t os_mailQ_def_SC1602Mail;
extern osMailQId MAX7219MailHandle;
extern osMailQId SC1602MailHandle;

// True while a text posted to the LCD now is written within a tick or so,
// not seconds later behind the splash or a command's wait. Written by the
// LCD task alone: clear when it creates its queue and when it takes a
// command that waits, set when it finds the queue empty. The clock task
// holds its texts of the second (time, date, position, status) while it is
// clear, since they would show a passed second, and sends them afresh once
// it is set; every other item waits in the queue.
extern bool SC1602TakesTexts;

// First action of each display task: creates its queue and stores the
// handle (null if the heap is short).
void createMax7219Mail();
void createSc1602Mail();

// --- Producer side ---

// Allocates an LED item; null when the queue is missing or full (the LED
// sites print nothing).
MAX7219MailItem* allocMax7219Mail();
// Sets the header and hands a filled item to the LED task.
void putMax7219Mail(MAX7219MailItem* item, uint8_t pos);

// Allocates an LCD item; on null (queue missing or full) prints note (when
// not null) on the console.
SC1602MailItem* allocSc1602Mail(const char* note);
void putSc1602Mail(SC1602MailItem* item, LcdField field, uint8_t cmd);

// The whole convention in one call: allocate, format the text into the
// item (cut at the item's text field, whatever the values), set the header,
// put. Return false when the update was skipped.
bool sendMax7219Text(uint8_t pos, const char* format, ...);
bool sendSc1602Text(LcdField field, uint8_t cmd, const char* note, const char* format, ...);

// --- Consumer side ---

// One turn of the LED task's loop: waits for the next item, lets show()
// apply it, frees it. An event that is not mail is ignored.
void takeMax7219Mail(void (*show)(const MAX7219MailItem& item));
// One turn of the LCD task's loop: as above, then osDelay(1) (also after
// an event that is not mail), so items are applied one per tick at most.
// Keeps SC1602TakesTexts: set when the queue is found empty, cleared
// before a command that waits is applied.
void takeSc1602Mail(void (*show)(const SC1602MailItem& item));
