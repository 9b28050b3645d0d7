#include "gps/utils.h"

#include "lib/printf_stdarg.h"

uint8_t c2i(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<uint8_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<uint8_t>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<uint8_t>(c - 'A' + 10);
  }
  return 0;
}

int16_t mStrlen(const char* text) {
  for (int16_t n = 0; n < kMaxScanLength; ++n) {
    if (text[n] == '\0') {
      return n;
    }
  }
  tiny_printf("mstr too long");
  return -1;
}

char* mStrtok_r(char* text, char delimiter, uint16_t* index) {
  char* rest = text + *index;
  const int16_t length = mStrlen(rest);
  if (length <= 0) {
    return nullptr;  // too long (already reported) or nothing left
  }
  for (int16_t k = 0; k < length; ++k) {
    if (rest[k] == delimiter) {
      rest[k] = '\0';
      *index = static_cast<uint16_t>(*index + k + 1);
      return rest;
    }
  }
  *index = static_cast<uint16_t>(*index + length);  // rests on the NUL: the next call ends
  return rest;
}
