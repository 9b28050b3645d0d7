// The chip models of the clock board, in one list: each is fitted on its
// pins as the options say, and the board counts, reports and drops them
// all alike. Adding a model is an entry here and its pins in wiring.h.
#include <memory>

#include "devices/bme280_model.h"
#include "devices/lcd_backpack.h"
#include "devices/max7219_model.h"
#include "vboard/clock_board.h"
#include "vboard/wiring.h"

namespace vboard {

const ModelList& clockBoardModels() {
  using Fitted = std::unique_ptr<DeviceModel>;
  static const ModelList kModels = {
      {"led",
       [](const PinLookup& pin, const BoardOptions& o) -> Fitted {
         if (!o.ledDisplay) return nullptr;
         return std::make_unique<devices::Max7219Model>(pin(wiring::kLedDin), pin(wiring::kLedClk),
                                                        pin(wiring::kLedLoad), "MAX7219", o.max7219PowerOnTest);
       }},
      {"lcd",
       [](const PinLookup& pin, const BoardOptions& o) -> Fitted {
         if (!o.lcd) return nullptr;
         return std::make_unique<devices::LcdBackpack>(pin(wiring::kLcdScl), pin(wiring::kLcdSda), wiring::kLcdAddress,
                                                       o.lcdInternalResetRan, o.lcdOscillatorKHz);
       }},
      {"sensor",
       [](const PinLookup& pin, const BoardOptions& o) -> Fitted {
         if (!o.sensor.present) return nullptr;
         auto sensor = std::make_unique<devices::Bme280Model>(pin(wiring::kBmeScl), pin(wiring::kBmeSda),
                                                              wiring::kSensorAddress, toDeviceChip(o.sensor.chip));
         sensor->setEnvironment(o.sensor.celsius, o.sensor.hPa, o.sensor.percentRh);
         return sensor;
       }},
  };
  return kModels;
}

}  // namespace vboard
