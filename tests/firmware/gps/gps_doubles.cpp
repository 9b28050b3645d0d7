#include "gps_doubles.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "FreeRTOS.h"
#include "gps/nmea.h"
#include "gps/uart.h"
#include "nmea_text.h"
#include "task.h"

USART_TypeDef hostUsart2;
DMA_Channel_TypeDef hostDma1Channel6;

namespace gpsdouble {
namespace {

std::map<void*, std::size_t>& blockSizes() {
  static std::map<void*, std::size_t> sizes;
  return sizes;
}

int depth = 0;

bool watching = false;
std::string lastLocked;  // gns as the last lock left it
int outsideChanges = 0;

void noteChangeOutsideLock() {
  if (watching && gpstest::describe(gns) != lastLocked) {
    ++outsideChanges;
    lastLocked = gpstest::describe(gns);
  }
}

}  // namespace

void watchRecord() {
  watching = true;
  lastLocked = gpstest::describe(gns);
  outsideChanges = 0;
}

int recordChangesOutsideLock() {
  noteChangeOutsideLock();
  return outsideChanges;
}

Heap& heap() {
  static Heap h;
  return h;
}

std::string& console() {
  static std::string text;
  return text;
}

bool& consoleEnabled() {
  static bool enabled = true;
  return enabled;
}

int suspendDepth() { return depth; }

UART_HandleTypeDef& uart() {
  static DMA_HandleTypeDef dma;
  static UART_HandleTypeDef handle;
  dma.Instance = DMA1_Channel6;
  handle.Instance = USART2;
  handle.hdmarx = &dma;
  return handle;
}

void dmaReceive(const std::string& bytes) {
  for (char c : bytes) {
    const uint32_t at = (kRxRingSize - hostDma1Channel6.CNDTR) % kRxRingSize;
    rx_dma_circ_buf[at] = static_cast<uint8_t>(c);
    hostDma1Channel6.CNDTR = hostDma1Channel6.CNDTR == 1 ? kRxRingSize : hostDma1Channel6.CNDTR - 1;
  }
}

uint32_t& ticks() {
  static uint32_t now = 0;
  return now;
}

void reset() {
  std::memset(rx_dma_circ_buf, 0, sizeof rx_dma_circ_buf);
  initUartRxBuffer(&uart());
  heap() = Heap{};
  console().clear();
}

}  // namespace gpsdouble

using gpsdouble::heap;

void* pvPortMalloc(size_t size) {
  auto& h = heap();
  if (h.failAfter == 0) {
    h.failAfter = -1;
    return nullptr;
  }
  if (h.failAfter > 0) {
    --h.failAfter;
  }
  void* block = std::malloc(size);
  gpsdouble::blockSizes()[block] = size;
  ++h.outstanding;
  ++h.allocations;
  return block;
}

void vPortFree(void* block) {
  if (block == nullptr) {
    return;
  }
  auto& sizes = gpsdouble::blockSizes();
  auto it = sizes.find(block);
  if (it == sizes.end()) {
    std::fprintf(stderr, "vPortFree of a block never allocated\n");
    std::abort();
  }
  auto& h = heap();
  if (h.recordFreed && it->second >= 2) {
    std::string text(static_cast<const char*>(block), it->second - 2);
    for (char& c : text) {
      if (c == '\0') {
        c = ',';
      }
    }
    h.freed.push_back(text);
  }
  sizes.erase(it);
  --h.outstanding;
  std::free(block);
}

int tiny_printf(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (gpsdouble::consoleEnabled()) {
    gpsdouble::console() += text;
  }
  return n;
}

TickType_t xTaskGetTickCount(void) { return gpsdouble::ticks(); }

void vTaskSuspendAll(void) {
  gpsdouble::noteChangeOutsideLock();
  ++gpsdouble::depth;
}

BaseType_t xTaskResumeAll(void) {
  if (gpsdouble::depth == 0) {
    std::fprintf(stderr, "xTaskResumeAll without vTaskSuspendAll\n");
    std::abort();
  }
  --gpsdouble::depth;
  if (gpsdouble::watching) {
    gpsdouble::lastLocked = gpstest::describe(gns);
  }
  return pdFALSE;
}

HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size) {
  if (pData == nullptr || Size == 0) {
    return HAL_ERROR;
  }
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->hdmarx->Instance->CNDTR = Size;
  return HAL_OK;
}
