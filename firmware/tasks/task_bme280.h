// The sensor task: ends the LCD splash and steps the BME280 driver.
#pragma once

// Sends the LCD its display-on and clear commands, then calls
// bme280.handler() for ever, waiting what each step asks. Never returns.
void TaskBme280(void const* argument);
