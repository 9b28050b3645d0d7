// The LED task: owns the MAX7219 and applies the LED display mail.
#pragma once

// Creates the LED mail queue; takes the chip out of display test,
// configures and blanks it, and only then out of shutdown; then shows each
// mail item as it arrives. Never returns.
void TaskMax7219(void const* argument);
