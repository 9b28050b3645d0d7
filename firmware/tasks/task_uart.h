// "uartTask": polls the GNSS receive ring once per tick and parses what the
// framer finds there.
#pragma once

void TaskUart(void const* argument);
