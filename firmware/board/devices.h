// The board's three driver objects. They are defined together in
// board/main.cpp so that their static construction runs in this order;
// the constructors only record pins and addresses.
#pragma once

#include "drivers/bme280.h"
#include "drivers/max7219.h"
#include "drivers/sc1602_i2c.h"

extern BME280 bme280;       // sensor bus: SCL PB7, SDA PB6, address 0xEC
extern MAX7219 max7219;     // LOAD PB13, CLK PB14, DIN PB12
extern SC1602_I2C sc1602;   // LCD bus: SCL PB9, SDA PB8, address 0x4E
