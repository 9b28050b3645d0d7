// The CMSIS-RTOS version 1 subset the firmware uses, on this project's kernel.
// Declarations and constants only; the kernel core implements them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

// Describes each task or mail queue as a constant record first and an object created from it
// later: osThreadDef and osMailQDef write the records, and osThread and osMailQ hand their
// addresses to the create calls. A mail block goes from osMailAlloc through osMailPut to
// osMailGet, arrives in the event's value.p, and ends with osMailFree. Each queue has a fixed
// number of blocks, so one that is neither put nor freed is lost to later senders.
typedef enum {
  osPriorityIdle = -3,
  osPriorityLow = -2,
  osPriorityBelowNormal = -1,
  osPriorityNormal = 0,
  osPriorityAboveNormal = +1,
  osPriorityHigh = +2,
  osPriorityRealtime = +3,
  osPriorityError = 0x84
} osPriority;

typedef enum {
  osOK = 0,
  osEventSignal = 0x08,
  osEventMessage = 0x10,
  osEventMail = 0x20,
  osEventTimeout = 0x40,
  osErrorParameter = 0x80,
  osErrorResource = 0x81,
  osErrorISR = 0x82,
  osErrorISRRecursive = 0x83,
  osErrorPriority = 0x84,
  osErrorNoMemory = 0x85,
  osErrorValue = 0x86,
  osErrorTimeoutResource = 0xC1,
  osErrorOS = 0xFF,
  os_status_reserved = 0x7FFFFFFF
} osStatus;

#define osWaitForever 0xFFFFFFFFu

typedef void (*os_pthread)(void const* argument);

// The kernel handle itself, so one stored value serves both osThreadTerminate and the notification
// calls of task.h without a cast.
typedef TaskHandle_t osThreadId;

typedef struct os_thread_def {
  const char* name;
  os_pthread pthread;
  osPriority tpriority;
  uint32_t instances;
  uint32_t stacksize;  // in 32-bit words
} osThreadDef_t;

#define osThreadDef(name, thread, priority, instances, stacksz) \
  const osThreadDef_t os_thread_def_##name = {#name, (thread), (priority), (instances), (stacksz)}
#define osThread(name) (&os_thread_def_##name)

struct os_mailQ_cb;
typedef struct os_mailQ_cb* osMailQId;

typedef struct os_mailQ_def {
  uint32_t queue_sz;  // number of blocks
  uint32_t item_sz;   // bytes per block
  struct os_mailQ_cb** cb;
} osMailQDef_t;

// The record is const, but its cb points to a separate writable pointer that starts as NULL,
// leaving a place for the control block of the created queue.
#define osMailQDef(name, queue_sz, type)         \
  struct os_mailQ_cb* os_mailQ_cb_##name = NULL; \
  const osMailQDef_t os_mailQ_def_##name = {(queue_sz), sizeof(type), &os_mailQ_cb_##name}
#define osMailQ(name) (&os_mailQ_def_##name)

typedef struct {
  osStatus status;
  union {
    uint32_t v;
    void* p;
    int32_t signals;
  } value;
  union {
    osMailQId mail_id;
    void* message_id;
  } def;
} osEvent;

osStatus osKernelStart(void);
int32_t osKernelRunning(void);

osThreadId osThreadCreate(const osThreadDef_t* thread_def, void* argument);
osThreadId osThreadGetId(void);
osStatus osThreadTerminate(osThreadId thread_id);

osStatus osDelay(uint32_t millisec);
osStatus osDelayUntil(uint32_t* PreviousWakeTime, uint32_t millisec);

osMailQId osMailCreate(const osMailQDef_t* queue_def, osThreadId thread_id);
void* osMailAlloc(osMailQId queue_id, uint32_t millisec);
osStatus osMailPut(osMailQId queue_id, void* mail);
osEvent osMailGet(osMailQId queue_id, uint32_t millisec);
osStatus osMailFree(osMailQId queue_id, void* mail);

#ifdef __cplusplus
}
#endif
