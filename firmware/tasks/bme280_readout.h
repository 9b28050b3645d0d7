// The environment readout: the BME280 readings as two LCD lines, row 1
// temperature and humidity, row 2 pressure. Called by the clock task once a
// second; sends nothing until the sensor driver is measuring or has found
// no sensor. What the sensor does not give (humidity on a BMP280, every
// value without a sensor) shows as dashes in its cells.
#pragma once

void bme280DataSendLcd();
