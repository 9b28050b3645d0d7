// The formatted printer's engine, shared by sprintf and tiny_printf.
#include "lib/printf_stdarg.h"

#include <cstring>

#include "stm32f1xx_hal.h"

namespace lib {
namespace {

// Bytes 00 01 02 03 in memory: read as one word this is 0x00010203 only on
// a big-endian machine, which tells the IPv6 form whether to swap groups.
constexpr uint8_t kU32[4] = {0x00, 0x01, 0x02, 0x03};

constexpr int kDigitBufferSize = 12;  // 11 octal digits, or sign + 10 decimals, + NUL
constexpr int kIpv4TextSize = 16;     // "255.255.255.255" + NUL

// Stores or sends one character. Returns false once the buffer limit is
// reached: the limit position receives a NUL and nothing is stored after it.
bool emit(FormatState* s, char c) {
  if (s->out == nullptr) {
    // The sink drops the byte at once when no debugger has enabled the
    // port; it is counted all the same.
    ITM_SendChar(static_cast<uint8_t>(c));
    ++s->count;
    return true;
  }
  if (s->out < s->end) {
    *s->out++ = c;
    ++s->count;
    return true;
  }
  if (s->out == s->end) {
    *s->out++ = '\0';
  }
  return false;
}

// The format's own NUL ends a buffer's text, never counted. The console
// gets none: its messages run on as plain text.
int finish(FormatState* s) {
  const int32_t count = s->count;
  if (s->out != nullptr) emit(s, '\0');
  return count;
}

void beginConversion(FormatState* s) {
  s->base = 0;
  s->width = 0;
  s->precision = 0;
  s->padFlags = 0;
  s->hexLetter = 0;
  s->signedConversion = 0;
  s->numericText = 0;
}

// Unsigned accumulation: an absurd run of digits wraps instead of
// overflowing a signed value.
int32_t readNumber(const char*& format) {
  uint32_t value = 0;
  while (*format >= '0' && *format <= '9') {
    value = value * 10u + static_cast<uint32_t>(*format - '0');
    ++format;
  }
  return static_cast<int32_t>(value);
}

bool bigEndian() {
  uint32_t word;
  std::memcpy(&word, kU32, sizeof word);
  return word == 0x00010203u;
}

void printIpv4(FormatState* s, uint32_t address) {
  char text[kIpv4TextSize];
  sprintf(text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFFu, (address >> 8) & 0xFFu, address & 0xFFu);
  s->numericText = 1;
  // A limit reached here ends the call at the next character emitted.
  prints(s, text);
}

// Eight 16-bit groups in network order; the longest run of zero groups
// (the first of equal runs, a single zero group too) becomes "::".
bool printIpv6(FormatState* s, const uint8_t* address) {
  uint16_t groups[8];
  const bool swap = !bigEndian();
  for (int i = 0; i < 8; ++i) {
    uint16_t word;
    std::memcpy(&word, address + 2 * i, sizeof word);
    groups[i] = swap ? static_cast<uint16_t>((word >> 8) | (word << 8)) : word;
  }
  int runStart = -1;
  int runLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    if (j - i > runLength) {
      runStart = i;
      runLength = j - i;
    }
    i = j;
  }
  s->base = 16;
  s->hexLetter = 'a';
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      if (!emit(s, ':')) {
        return false;
      }
      i = runStart + runLength - 1;
      if (i == 7 && !emit(s, ':')) {
        return false;
      }
      continue;
    }
    if (i > 0 && !emit(s, ':')) {
      return false;
    }
    printi(s, groups[i]);  // not examined: a limit ends the call at the next ':'
  }
  return true;
}

bool followedByIp(const char* format) { return format[0] == 'i' && format[1] == 'p'; }

int render(FormatState* s, const char* format, va_list args) {
  for (;;) {
    // Literal run: only '%', the NUL and the buffer end are tested.
    while (*format != '%') {
      if (*format == '\0') {
        return finish(s);
      }
      if (!emit(s, *format++)) {
        return s->count;
      }
    }
    ++format;  // the '%'
    if (*format == '\0') {
      return finish(s);
    }
    if (*format == '%') {
      ++format;
      if (!emit(s, '%')) {
        return s->count;
      }
      continue;
    }

    beginConversion(s);
    // Flags only in this order: one '-', then any '0's.
    if (*format == '-') {
      s->padFlags |= kPadRight;
      ++format;
    }
    while (*format == '0') {
      s->padFlags |= kPadZero;
      ++format;
    }
    if (*format == '*') {
      s->width = va_arg(args, int32_t);
      ++format;
    } else {
      s->width = readNumber(format);
    }
    if (*format == '.') {
      ++format;
      if (*format == '*') {
        s->precision = va_arg(args, int32_t);
        ++format;
      } else {
        s->precision = readNumber(format);
      }
    }
    if (s->precision == 0) {
      s->precision = -1;  // ".0", a bare '.' and no '.' all mean no limit
    }
    if (*format == 'l') {
      ++format;
    }
    if (*format == 'L') {
      ++format;
    }

    const char conversion = *format;
    if (conversion == '\0') {
      return finish(s);  // the format ended inside a conversion
    }
    ++format;
    bool ok = true;
    switch (conversion) {
      case 'd':
        s->signedConversion = 1;
        s->base = 10;
        ok = printi(s, static_cast<uint32_t>(va_arg(args, int32_t)));
        break;
      case 'u':
        s->base = 10;
        ok = printi(s, va_arg(args, uint32_t));
        break;
      case 'o':
        s->base = 8;
        ok = printi(s, va_arg(args, uint32_t));
        break;
      case 'x':
        if (followedByIp(format)) {
          format += 2;
          printIpv4(s, va_arg(args, uint32_t));
          break;
        }
        s->base = 16;
        s->hexLetter = 'a';
        ok = printi(s, va_arg(args, uint32_t));
        break;
      case 'X':
        s->base = 16;
        s->hexLetter = 'A';
        ok = printi(s, va_arg(args, uint32_t));
        break;
      case 'p':
        if (followedByIp(format)) {
          format += 2;
          ok = printIpv6(s, static_cast<const uint8_t*>(va_arg(args, const void*)));
          break;
        }
        s->base = 16;
        s->hexLetter = 'a';
        // One 32-bit word on the chip; a host pointer keeps its low word.
        ok = printi(s, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args, const void*))));
        break;
      case 's': {
        const char* text = va_arg(args, const char*);
        ok = prints(s, text != nullptr ? text : "(null)");
        break;
      }
      case 'c':
        ok = emit(s, static_cast<char>(va_arg(args, int32_t) & 0xFF));
        break;
      default:
        break;  // unsupported: consumed, prints nothing, takes no argument
    }
    if (!ok) {
      return s->count;
    }
  }
}

// Highest address: the console never consults its limit.
char* const kConsoleEnd = reinterpret_cast<char*>(~uintptr_t{0});

// limit: characters the buffer takes before its NUL; unused for the console.
int renderInto(char* buf, size_t limit, const char* format, va_list args) {
  FormatState s{};
  s.out = buf;
  s.end = buf != nullptr ? buf + limit : kConsoleEnd;
  return render(&s, format, args);
}

}  // namespace

int prints(FormatState* s, const char* text) {
  char fill = ' ';
  const int32_t n = static_cast<int32_t>(std::strlen(text));
  if (s->width > 0) {
    s->width = n >= s->width ? 0 : s->width - n;
    if (s->padFlags & kPadZero) {
      fill = '0';
    }
  }
  if (!(s->padFlags & kPadRight)) {
    for (; s->width > 0; --s->width) {
      if (!emit(s, fill)) {
        return 0;
      }
    }
  }
  // Leading zeros of a left-justified number: "%-.5d" of 42 gives 00042.
  if (s->numericText && s->padFlags == kPadRight && n < s->precision) {
    for (int32_t i = n; i < s->precision; ++i) {
      if (!emit(s, '0')) {
        return 0;
      }
    }
  }
  // The precision is a budget for numbers and strings alike.
  for (; s->precision != 0 && *text != '\0'; --s->precision) {
    if (!emit(s, *text++)) {
      return 0;
    }
  }
  for (; s->width > 0; --s->width) {
    if (!emit(s, fill)) {
      return 0;
    }
  }
  return 1;
}

int printi(FormatState* s, uint32_t value) {
  s->numericText = 1;
  if (value == 0) {
    return prints(s, "0");
  }
  bool negative = false;
  if (s->signedConversion && s->base == 10 && static_cast<int32_t>(value) < 0) {
    negative = true;
    value = 0u - value;
  }
  char digits[kDigitBufferSize];
  char* p = digits + kDigitBufferSize - 1;
  *p = '\0';
  const uint32_t base = static_cast<uint32_t>(s->base);
  while (value != 0) {
    const uint32_t d = value % base;
    *--p = static_cast<char>(d < 10 ? '0' + d : s->hexLetter + d - 10);
    value /= base;
  }
  if (negative) {
    if (s->width != 0 && (s->padFlags & kPadZero)) {
      // The sign goes before the zeros of the field.
      if (!emit(s, '-')) {
        return 0;
      }
      --s->width;
    } else {
      *--p = '-';  // after any leading spaces
    }
  }
  return prints(s, p);
}

int sprintf(char* buf, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int count = renderInto(buf, kSprintfLimit, format, args);
  va_end(args);
  return count;
}

int vsprintfBounded(char* buf, size_t size, const char* format, va_list args) {
  if (buf != nullptr && size == 0) {
    return 0;
  }
  const size_t limit = size - 1 < static_cast<size_t>(kSprintfLimit) ? size - 1 : kSprintfLimit;
  return renderInto(buf, limit, format, args);
}

int sprintfBounded(char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int count = vsprintfBounded(buf, size, format, args);
  va_end(args);
  return count;
}

}  // namespace lib

int tiny_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int count = lib::renderInto(nullptr, 0, format, args);
  va_end(args);
  return count;
}
