// The display mail queues and the producer/consumer steps around them.
#include "tasks/display_mail.h"

#include <cstdarg>

#include "lib/printf_stdarg.h"

osMailQDef(MAX7219Mail, kMax7219MailItems, MAX7219MailItem);
osMailQDef(SC1602Mail, kSc1602MailItems, SC1602MailItem);

osMailQId MAX7219MailHandle;
osMailQId SC1602MailHandle;
bool SC1602TakesTexts;

void createMax7219Mail() { MAX7219MailHandle = osMailCreate(osMailQ(MAX7219Mail), NULL); }

void createSc1602Mail() {
  // The splash comes first: nothing is written until the first empty queue.
  SC1602TakesTexts = false;
  SC1602MailHandle = osMailCreate(osMailQ(SC1602Mail), NULL);
}

MAX7219MailItem* allocMax7219Mail() {
  // The timeout is ignored: allocation never blocks the producer.
  return static_cast<MAX7219MailItem*>(osMailAlloc(MAX7219MailHandle, osWaitForever));
}

void putMax7219Mail(MAX7219MailItem* item, uint8_t pos) {
  item->pos = pos;
  osMailPut(MAX7219MailHandle, item);
}

SC1602MailItem* allocSc1602Mail(const char* note) {
  auto* item = static_cast<SC1602MailItem*>(osMailAlloc(SC1602MailHandle, osWaitForever));
  if (item == nullptr && note != nullptr) {
    tiny_printf("%s", note);
  }
  return item;
}

void putSc1602Mail(SC1602MailItem* item, LcdField field, uint8_t cmd) {
  item->row = field.row;
  item->col = field.col;
  item->cmd = cmd;
  osMailPut(SC1602MailHandle, item);
}

namespace {

// The rest of a send once the item is allocated: the text is cut at the
// item's text field whatever the values.
template <typename Item, typename Put>
bool fillAndPut(Item* item, Put put, const char* format, va_list args) {
  if (item == nullptr) {
    return false;
  }
  lib::vsprintfBounded(item->str, sizeof item->str, format, args);
  put(item);
  return true;
}

}  // namespace

bool sendMax7219Text(uint8_t pos, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool sent =
      fillAndPut(allocMax7219Mail(), [pos](MAX7219MailItem* item) { putMax7219Mail(item, pos); }, format, args);
  va_end(args);
  return sent;
}

bool sendSc1602Text(LcdField field, uint8_t cmd, const char* note, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool sent = fillAndPut(
      allocSc1602Mail(note), [field, cmd](SC1602MailItem* item) { putSc1602Mail(item, field, cmd); }, format, args);
  va_end(args);
  return sent;
}

void takeMax7219Mail(void (*show)(const MAX7219MailItem& item)) {
  const osEvent event = osMailGet(MAX7219MailHandle, osWaitForever);
  if (event.status != osEventMail) {
    return;
  }
  auto* item = static_cast<MAX7219MailItem*>(event.value.p);
  show(*item);
  osMailFree(MAX7219MailHandle, item);
}

void takeSc1602Mail(void (*show)(const SC1602MailItem& item)) {
  osEvent event = osMailGet(SC1602MailHandle, 0);
  if (event.status != osEventMail) {
    // Nothing is waiting: a text posted from now on is written at once.
    SC1602TakesTexts = true;
    event = osMailGet(SC1602MailHandle, osWaitForever);
  }
  if (event.status == osEventMail) {
    auto* item = static_cast<SC1602MailItem*>(event.value.p);
    if (lcdCommandWaits(item->cmd)) {
      // A text of the second sent during the wait would show a passed one.
      SC1602TakesTexts = false;
    }
    show(*item);
    osMailFree(SC1602MailHandle, item);
  }
  osDelay(1);
}
