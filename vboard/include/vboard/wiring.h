// The clock board's wiring in one table: which microcontroller pin goes to
// which chip, the board's pull-up resistors, the modules' bus addresses and
// the name each wire has in a trace. The board, its tests and the trace
// names all read it; a test holds it against the firmware's pins.h.
//
//   GNSS receiver   TXD -> PA3 (USART2 RX, drawn as 8N1 frames), PPS -> PB4
//   MAX7219         DIN PB12, LOAD PB13, CLK PB14
//   LCD backpack    PCF8574 at 0x27 + HD44780 20x4; SCL PB9, SDA PB8,
//                   pull-ups on both
//   BME280          0x76; SCL PB7 (driven push-pull), SDA PB6 with pull-up
#pragma once

#include <cstdint>

namespace vboard::wiring {

struct Pin {
  char port;  // 'A'..'D'
  int index;  // 0..15
};

constexpr Pin kGpsTx{'A', 2};
constexpr Pin kGpsRx{'A', 3};
constexpr Pin kPps{'B', 4};
constexpr Pin kTiming{'B', 5};
constexpr Pin kBmeSda{'B', 6};
constexpr Pin kBmeScl{'B', 7};
constexpr Pin kLcdSda{'B', 8};
constexpr Pin kLcdScl{'B', 9};
constexpr Pin kLedDin{'B', 12};
constexpr Pin kLedLoad{'B', 13};
constexpr Pin kLedClk{'B', 14};
constexpr Pin kSpare{'B', 15};
constexpr Pin kHeartbeat{'C', 13};

struct McuWire {
  Pin pin;
  const char* name;  // in traces
  bool pullUp;       // a resistor on the board
};

// Board resistors: both I2C data lines and the open-drain LCD clock. The
// sensor clock is driven push-pull and needs none.
constexpr McuWire kMcuWires[] = {
    {kGpsTx, "PA2_GPS_TX", false},       {kGpsRx, "PA3_GPS_RX", false},      {kPps, "PB4_PPS", false},
    {kTiming, "PB5_TIMING", false},      {kBmeSda, "PB6_BME_SDA", true},     {kBmeScl, "PB7_BME_SCL", false},
    {kLcdSda, "PB8_LCD_SDA", true},      {kLcdScl, "PB9_LCD_SCL", true},     {kLedDin, "PB12_LED_DIN", false},
    {kLedLoad, "PB13_LED_LOAD", false},  {kLedClk, "PB14_LED_CLK", false},   {kSpare, "PB15_SPARE", false},
    {kHeartbeat, "PC13_HEARTBEAT", false},
};

// The LCD backpack's PCF8574 port, P0..P7, by what it drives.
constexpr const char* kLcdPortWires[8] = {"LCD_RS", "LCD_RW", "LCD_E",  "LCD_BACKLIGHT",
                                          "LCD_D4", "LCD_D5", "LCD_D6", "LCD_D7"};

// 7-bit bus addresses of the modules.
constexpr std::uint8_t kLcdAddress = 0x27;
constexpr std::uint8_t kSensorAddress = 0x76;

}  // namespace vboard::wiring
