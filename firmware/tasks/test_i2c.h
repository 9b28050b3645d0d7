// The start-up address scan of the LCD's I2C bus.
#pragma once

// Probes every 7-bit address from 1 to 127 on PB9/PB8, reports each device
// that answers on the console, then ends its own task.
void StartTestI2CTask(void const* argument);
