#include "gps/uart.h"

#include "FreeRTOS.h"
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
  kMatched = 4,    // checksum matched: the sentence is held for processing
  kMismatched = 5  // checksum did not match
};

// The DMA counter runs 256..1 and reloads 256; the next byte lands at
// (256 - counter) mod 256.
uint32_t writePosition() {
  return static_cast<uint8_t>(0u - __HAL_DMA_GET_COUNTER(huart_cobs->hdmarx));
}

}  // namespace

HAL_StatusTypeDef initUartRxBuffer(UART_HandleTypeDef* huart) {
  huart_cobs = huart;
  const HAL_StatusTypeDef status = HAL_UART_Receive_DMA(huart, rx_dma_circ_buf, kRxRingSize);
  rd_ptr = 0;
  return status;
}

void checkUartRxData(void) {
  static uint8_t nmeaStatus;
  static uint32_t nmeaStartPtr;
  static uint16_t nmeaCnt;
  static uint8_t chkSum;
  static uint8_t chkSumCnt;
  static char ch[3];

  while (writePosition() != rd_ptr) {
    const uint8_t b = rx_dma_circ_buf[rd_ptr];
    rd_ptr = (rd_ptr + 1) % kRxRingSize;

    bool processingTest = true;
    switch (b) {
      case 0x00:
        break;
      case '\n':
      case '\r':
        nmeaStatus = kLineEnd;
        ++nmeaCnt;
        processingTest = false;
        break;
      case '$':
        nmeaStatus = kBody;
        chkSum = 0;
        nmeaCnt = 1;
        nmeaStartPtr = rd_ptr;
        processingTest = false;
        break;
      case '*':
        nmeaStatus = kChecksum;
        ch[0] = '*';
        chkSumCnt = 1;
        ++nmeaCnt;
        processingTest = false;
        break;
      default:
        if (nmeaStatus == kBody) {
          chkSum ^= b;
          processingTest = false;
        } else if (nmeaStatus == kChecksum && chkSumCnt == 1) {
          ch[1] = static_cast<char>(b);
          chkSumCnt = 2;
          processingTest = false;
        } else if (nmeaStatus == kChecksum && chkSumCnt == 2) {
          ch[2] = static_cast<char>(b);
          const uint8_t received = static_cast<uint8_t>(c2i(ch[1]) * 16 + c2i(ch[2]));
          if (received == chkSum) {
            nmeaStatus = kMatched;
          } else {
            tiny_printf("check sum ng\n");
            nmeaStatus = kMismatched;
          }
          chkSumCnt = 3;
        }
        ++nmeaCnt;
        break;
    }

    if (!processingTest || nmeaStatus != kMatched) {
      continue;
    }
    if (nmeaCnt > kMaxSentenceLength) {
      nmeaStatus = kIdle;
      return;  // the rest of the ring waits for the next call
    }
    char* copy = static_cast<char*>(pvPortMalloc(nmeaCnt + 2u));
    if (copy == nullptr) {
      continue;  // heap short: this sentence is lost
    }
    const uint32_t start = nmeaStartPtr - 1u;  // the '$'
    for (uint16_t i = 0; i < nmeaCnt; ++i) {
      copy[i] = static_cast<char>(rx_dma_circ_buf[(start + i) % kRxRingSize]);
    }
    copy[nmeaCnt] = '\0';
    parseNmea(copy);
    vPortFree(copy);
  }
}
