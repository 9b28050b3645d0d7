// The clock task: a pass every 1 ms tick, counted in msCount and restarted
// at each PPS edge, that posts every time, date and position update to the
// displays and calls the environment readout. The PPS interrupt callback
// HAL_GPIO_EXTI_Callback (declared with the HAL) lives here too.
//
// Schedule within a second, by count (milliseconds since the last edge):
//   0         LED HHMMSS.00 / HH.MMSS.00 (or .-- without a fix), LCD time
//   10..990   LED seconds and hundredths, every 10 ms, only with a fix
//   405       environment readout (rows 1 and 2)
//   555       LCD position and satellite / fix status
//   945       local time of the coming second (UTC + 9 h + 1 s); LCD date
//             and weekday
// PB5 is high from the taking of a PPS notification to the end of the
// count-0 work, and during the count-945 work.
#pragma once

void TaskClock(void const* argument);
