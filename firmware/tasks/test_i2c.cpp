#include "tasks/test_i2c.h"

#include "board/main.h"
#include "drivers/sw_i2c.h"
#include "lib/printf_stdarg.h"

void StartTestI2CTask(void const* argument) {
  (void)argument;
  SW_I2C bus(0, gpio{LCD_SCL_GPIO_Port, LCD_SCL_Pin}, gpio{LCD_SDA_GPIO_Port, LCD_SDA_Pin});
  uint8_t rx = 0;  // the probes keep no data byte
  bus.recoverBus();
  tiny_printf("-- I2C Address scan start --\n");
  for (uint8_t a = 1; a < 128; ++a) {
    const uint8_t addr = static_cast<uint8_t>((a << 1) & 0xFE);
    if (bus.testReadByte(addr, 0, &rx, 0)) {
      tiny_printf("address found -> 0x%X, ", a);
      tiny_printf(" Please use slave address 0x%X for the SW_I2C class.\n", addr);
    }
  }
  tiny_printf("-- I2C Address scan end --\n");
  osThreadTerminate(testI2cTaskHandle);
  // Only reached if the handle was never stored: stay out of the way.
  for (;;) osDelay(osWaitForever);
}
