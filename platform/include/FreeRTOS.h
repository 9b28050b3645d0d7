// The FreeRTOS base types and heap calls the firmware uses directly.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TickType_t;
typedef long BaseType_t;
typedef unsigned long UBaseType_t;

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS pdTRUE
#define pdFAIL pdFALSE
#define portMAX_DELAY ((TickType_t)0xFFFFFFFFu)
#define configTICK_RATE_HZ 1000u
#define configTOTAL_HEAP_SIZE 15256u
#define configMAX_PRIORITIES 7u
#define configMINIMAL_STACK_SIZE 128u
#define configTIMER_TASK_STACK_DEPTH 256u
#define configTIMER_TASK_PRIORITY 2u
#define configLIBRARY_LOWEST_INTERRUPT_PRIORITY 15u
#define configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY 5u

void* pvPortMalloc(size_t size);
void vPortFree(void* block);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

// Requests a context switch when an interrupt has woken a task that
// outranks the interrupted one; taken on the way out of the interrupt.
void vPortYieldFromISR(void);
#define portYIELD_FROM_ISR(woken) \
  do {                            \
    if ((woken) != pdFALSE) {     \
      vPortYieldFromISR();        \
    }                             \
  } while (0)
#define portEND_SWITCHING_ISR(woken) portYIELD_FROM_ISR(woken)

#ifdef __cplusplus
}
#endif
