// Entries of the application tasks that main() creates, each declared by
// the module that owns the task. Every entry takes the (unused) CMSIS
// thread argument and never returns.
#pragma once

#include "board/main.h"            // StartDefaultTask
#include "tasks/task_bme280.h"     // TaskBme280
#include "tasks/task_clock.h"      // TaskClock
#include "tasks/task_max7219.h"    // TaskMax7219
#include "tasks/task_sc1602.h"     // TaskSc1602
#include "tasks/task_uart.h"       // TaskUart
#include "tasks/test_i2c.h"        // StartTestI2CTask
