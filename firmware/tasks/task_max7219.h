// The LED task: owns the MAX7219 and applies the LED display mail.
#pragma once

// Creates the LED mail queue, blanks, enables and configures the chip,
// then shows each mail item as it arrives. Never returns.
void TaskMax7219(void const* argument);
