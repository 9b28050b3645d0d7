#include "gps/uart.h"

#include "FreeRTOS.h"
#include "task.h"
#include "gps/nmea.h"
#include "gps/utils.h"
#include "lib/printf_stdarg.h"

uint8_t rx_dma_circ_buf[kRxRingSize];
uint32_t rd_ptr;
UART_HandleTypeDef* huart_cobs;

namespace {

enum : uint8_t {
  kIdle = 0,       // nothing begun, or an over-long sentence dropped
  kBody = 1,       // after '$': bytes are summed
  kChecksum = 2,   // after '*': collecting the two digits
  kLineEnd = 3,    // CR or LF seen
  kMatched = 4,    // checksum matched: the sentence waits for its line end
  kMismatched = 5  // checksum did not match, or something came between it and the line end
};

// Whether the line pauses: over each window of at least kPauseWindowMs
// between two calls, the bytes read against what a 9600-baud line carries
// (0.96 a millisecond). The count is that of the interval between the
// calls, however late a call comes, to within a byte and a tick.
constexpr uint32_t kPauseWindowMs = 50;
constexpr uint32_t kPauseBytes = 5;  // some 5 ms without a byte
// A sentence is timely when a window with a pause ended this recently.
constexpr uint32_t kTimelyMs = 1000 + kPauseWindowMs;
uint32_t windowStart;
uint32_t windowBytes;
uint32_t lastPause;

uint32_t lineCapacity(uint32_t ms) { return ms * 24u / 25u; }

// After each read: closes the window when it is long enough.
void watchLine(uint32_t now) {
  const uint32_t elapsed = now - windowStart;
  if (elapsed < kPauseWindowMs) {
    return;
  }
  if (windowBytes + kPauseBytes <= lineCapacity(elapsed)) {
    lastPause = now;
  }
  windowStart = now;
  windowBytes = 0;
}

// The DMA counter runs 256..1 and reloads 256; the next byte lands at
// (256 - counter) mod 256.
uint32_t writePosition() {
  return static_cast<uint8_t>(0u - __HAL_DMA_GET_COUNTER(huart_cobs->hdmarx));
}

// Hands the sentence of `length` bytes whose '$' is at ring index `start`
// to the parser, as a NUL-terminated heap copy.
void handOn(uint32_t start, uint16_t length) {
  char* copy = static_cast<char*>(pvPortMalloc(length + 2u));
  if (copy == nullptr) {
    return;  // heap short: this sentence is lost
  }
  for (uint16_t i = 0; i < length; ++i) {
    copy[i] = static_cast<char>(rx_dma_circ_buf[(start + i) % kRxRingSize]);
  }
  copy[length] = '\0';
  sentenceTimely = xTaskGetTickCount() - lastPause <= kTimelyMs ? 1 : 0;
  parseNmea(copy);
  vPortFree(copy);
}

}  // namespace

HAL_StatusTypeDef initUartRxBuffer(UART_HandleTypeDef* huart) {
  huart_cobs = huart;
  const HAL_StatusTypeDef status = HAL_UART_Receive_DMA(huart, rx_dma_circ_buf, kRxRingSize);
  rd_ptr = 0;
  // Nothing is known of the line before reception: not timely until a
  // pause is seen.
  windowStart = xTaskGetTickCount();
  windowBytes = 0;
  lastPause = windowStart - kTimelyMs - 1;
  return status;
}

namespace {

// A sentence ends at its checksum: it is handed on at the line end that
// must follow the two digits at once (NUL bytes aside, as everywhere).
void frameRing() {
  static uint8_t nmeaStatus;
  static uint32_t nmeaStartPtr;
  static uint16_t nmeaCnt;
  static uint8_t chkSum;
  static uint8_t chkSumCnt;
  static char ch[3];
  static bool wholeBody;  // the '*' came in a sentence body, not after a line end

  while (writePosition() != rd_ptr) {
    const uint8_t b = rx_dma_circ_buf[rd_ptr];
    rd_ptr = (rd_ptr + 1) % kRxRingSize;
    ++windowBytes;

    switch (b) {
      case 0x00:
        break;
      case '\n':
      case '\r':
        if (nmeaStatus == kMatched) {
          handOn(nmeaStartPtr - 1u, nmeaCnt);  // from the '$', up to the second digit
        }
        nmeaStatus = kLineEnd;
        ++nmeaCnt;
        break;
      case '$':
        nmeaStatus = kBody;
        chkSum = 0;
        nmeaCnt = 1;
        nmeaStartPtr = rd_ptr;
        break;
      case '*':
        wholeBody = nmeaStatus == kBody;
        nmeaStatus = kChecksum;
        ch[0] = '*';
        chkSumCnt = 1;
        ++nmeaCnt;
        break;
      default:
        ++nmeaCnt;
        if (nmeaStatus == kBody) {
          chkSum ^= b;
        } else if (nmeaStatus == kChecksum && chkSumCnt == 1) {
          ch[1] = static_cast<char>(b);
          chkSumCnt = 2;
        } else if (nmeaStatus == kChecksum && chkSumCnt == 2) {
          ch[2] = static_cast<char>(b);
          chkSumCnt = 3;
          const uint8_t received = static_cast<uint8_t>(c2i(ch[1]) * 16 + c2i(ch[2]));
          if (received != chkSum) {
            tiny_printf("check sum ng\n");
            nmeaStatus = kMismatched;
          } else if (nmeaCnt > kMaxSentenceLength) {
            nmeaStatus = kIdle;
            return;  // the rest of the ring waits for the next call
          } else {
            // A '*' after a line end matches only by chance (or against the
            // sentence before it, which would come again with more bytes).
            nmeaStatus = wholeBody ? kMatched : kMismatched;
          }
        } else if (nmeaStatus == kMatched) {
          nmeaStatus = kMismatched;  // bytes after the checksum: the sentence is refused
        }
        break;
    }
  }
}

}  // namespace

void checkUartRxData(void) {
  frameRing();
  // After the read: the bytes counted are those that came up to now.
  watchLine(xTaskGetTickCount());
}
