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

#ifdef __cplusplus
}
#endif
