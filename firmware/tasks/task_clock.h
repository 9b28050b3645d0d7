// The clock task: a pass every 1 ms tick, counted in msCount and restarted
// at each PPS edge, that posts every time, date and position update to the
// displays and calls the environment readout. The PPS interrupt callback
// HAL_GPIO_EXTI_Callback (declared with the HAL) lives here too.
//
// The clock keeps its own UTC second, moved on at each second start. An
// RMC that names it, or an earlier second as a late RMC does, confirms it;
// one that disagrees is taken only when the next RMC agrees with it, and
// a count ahead of the receiver keeps its second rather than step back.
// Before the first time the displays show dashes; after it, without word
// from the receiver, the time is held over on the edges (or on the count
// alone) with the not-valid marks: LED "--", status "v". A not-valid RMC
// never changes a time that valid ones gave.
//
// Schedule within a second, by count (milliseconds since the last edge):
//   0         LED HHMMSS.00 / HH.MMSS.00 (or .-- when not valid), LCD time
//   10..990   LED seconds and hundredths, every 10 ms, only while valid
//   405       environment readout (rows 1 and 2)
//   555       LCD position and satellite / fix status
//   945       local time of the coming second (UTC + 9 h + 1 s), ready for
//             its start; LCD date and weekday of this second (a new date
//             follows its second's time)
// PB5 is high from the taking of a PPS notification to the end of the
// count-0 work, and during the count-945 work.
#pragma once

void TaskClock(void const* argument);
