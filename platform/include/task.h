// The FreeRTOS task calls the firmware uses directly.
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

struct TaskControlBlock;
typedef struct TaskControlBlock* TaskHandle_t;

TickType_t xTaskGetTickCount(void);
uint32_t ulTaskNotifyTake(BaseType_t xClearCountOnExit, TickType_t xTicksToWait);
void vTaskNotifyGiveFromISR(TaskHandle_t xTaskToNotify, BaseType_t* pxHigherPriorityTaskWoken);
void vTaskSuspendAll(void);
BaseType_t xTaskResumeAll(void);
void taskYIELD(void);

// The task's name as given at its creation.
char* pcTaskGetName(TaskHandle_t xTaskToQuery);

// Stack overflow detection. The lowest word of every task stack holds a
// guard value; a task that has overwritten it has run past its stack.
// The kernel checks the guard of the task it switches away from and calls
// the hook when it is broken, then stops the board if the hook returns.
// The kernel's own hook does nothing; the firmware may bring its own.
void vApplicationStackOverflowHook(TaskHandle_t xTask, char* pcTaskName);
// The first task, in creation order, whose guard is broken, or NULL: for
// fault handlers, where an overflow may be the cause.
TaskHandle_t xTaskFindOverflowedStack(void);

#ifdef __cplusplus
}
#endif
