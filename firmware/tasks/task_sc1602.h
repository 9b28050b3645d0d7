// The LCD task: owns the character LCD and applies the LCD display mail.
#pragma once

// Creates the LCD mail queue, initialises the display, loads the custom
// glyphs and shows the splash for three seconds, then applies each mail
// item in posting order, at most one per tick. Never returns.
void TaskSc1602(void const* argument);
