// The host side of the simulated microcontroller's peripherals: what the
// device models, the board wiring and the runner reach beyond the pins.
#pragma once

#include <cstdint>
#include <functional>

namespace mcu {

// USART2 receive line. A device model calls usart2Receive at the cycle a
// byte's stop bit ends (at 9600 baud 8N1, engine::kUartByteCycles9600 apart).
// With the receiver and its DMA running the byte lands in the ring; a byte
// nobody takes (reception not started, USART2 or DMA1 unclocked, an overrun,
// or a line rate more than 3 % off the USART's baud rate) is lost, counted.
void usart2Receive(std::uint8_t byte, std::uint32_t lineBaud = 9600);
// A framing error on the byte just received (the model delivers the damaged
// byte itself); raises the USART2 interrupt if its error interrupt is enabled.
void usart2LineError();
std::uint64_t usart2LostBytes();
// The baud rate USART2 receives at now (BRR against PCLK1); 0 before set-up.
std::uint32_t usart2BaudRate();

// ITM stimulus port 0. The flags stand for the trace control register
// (enabled) and the trace enable register (port0Enabled); both are on by
// default, as with a debugger attached. Bytes that go out reach the sink.
struct Itm {
  bool enabled = true;
  bool port0Enabled = true;
  std::function<void(std::uint8_t)> sink;
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
};
Itm& itm();

// The RTC's seconds counter now (also mirrored into CNTH/CNTL).
std::uint32_t rtcCounter();

// Oscillators that never start (a broken or missing crystal): switched on,
// their ready flag never comes, so the HAL's start-up wait runs to its
// time-out (HSE 100 ms, LSE 5 s of HAL ticks) and reports HAL_TIMEOUT. Set
// before the firmware starts; resetMcu() makes every one healthy.
enum class Oscillator { Hse, Lse };
void setOscillatorDead(Oscillator oscillator, bool dead);
bool oscillatorDead(Oscillator oscillator);

// Core cycles (at the core clock configured now, SystemCoreClock) in
// virtual 72 MHz cycles, rounded up.
std::uint64_t coreToVirtualCycles(std::uint64_t coreCycles);

// Every peripheral, pin and the NVIC back to power-on state: the board does
// it when it is taken down, so tests can run several scenarios in one
// process. Pins are new nets afterwards: take
// references again with mcu::pin(). Events already scheduled on the board
// clock by the peripherals are cancelled.
void resetMcu();

}  // namespace mcu
