// Entries of the application tasks that main() creates. Each is a free
// function taking the (unused) CMSIS thread argument and never returning;
// each is defined by the module that owns the task.
#pragma once

void StartDefaultTask(void const* argument);  // board/main.cpp
void StartTestI2CTask(void const* argument);  // tasks/test_i2c
void TaskSc1602(void const* argument);        // tasks/task_sc1602
void TaskBme280(void const* argument);        // tasks/task_bme280
void TaskUart(void const* argument);          // tasks/task_uart
void TaskClock(void const* argument);         // tasks/task_clock
void TaskMax7219(void const* argument);       // tasks/task_max7219
