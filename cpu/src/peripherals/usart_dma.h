// USART2 reception and DMA1 (RM0008 sections 27 and 13): the receiver
// takes a byte at the end of its stop bit; with DMAR set, the DMA moves it
// from DR into memory at once and counts CNDTR down (circular mode reloads
// it). The rules for a byte nobody takes match the host build's.
//
// The error flags and IDLE clear as the chip clears them: a read of SR,
// then a read of DR (the flags that SR showed). IDLE rises when the line
// has stayed high for a whole frame after a byte (or after the receiver
// was enabled): a start bit on the RX pin (PA3) ends the wait, as does the
// next byte, so bytes handed in without a drawn line count as back to back
// when they come a frame apart.
#pragma once

#include <array>
#include <cstdint>

#include "chip/stm32f103.h"
#include "engine/net.h"
#include "owned_event.h"
#include "peripherals/peripheral.h"

namespace cpu {

class Rcc;

class Dma : public Peripheral {
 public:
  explicit Dma(Soc& soc);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void reset();
  // A peripheral's request on channel `channel` (1-7) to move `byte` read
  // from `from` into memory; false if the channel does not take it (not
  // enabled, not reading that register, nothing left to transfer).
  bool transfer(int channel, std::uint32_t from, std::uint8_t byte);
  bool clocked() const;
  void connect(const Rcc& rcc) { rcc_ = &rcc; }

 private:
  struct Channel {
    std::uint32_t ccr = 0, cndtr = 0, cpar = 0, cmar = 0;
    std::uint32_t reload = 0;  // CNDTR as programmed
  };
  void updateLine(int index);
  void writeChannel(int index, std::uint32_t reg, std::uint32_t value);

  Soc& soc_;
  const Rcc* rcc_ = nullptr;
  std::array<Channel, chip::dma::kChannels> channels_;
  std::uint32_t isr_ = 0;
  std::array<IrqLine, chip::dma::kChannels> irqs_;
};

class Usart : public Peripheral {
 public:
  Usart(Soc& soc, const Rcc& rcc, Dma& dma, engine::Net& rxPin);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void reset();
  // A byte whose stop bit ends now, from a line at `lineBaud` (8N1).
  void receive(std::uint8_t byte, std::uint32_t lineBaud);
  void lineError();  // a framing error on the byte just received
  std::uint64_t lostBytes() const { return lostBytes_; }

 private:
  void updateLine();
  void readDr();
  bool receiving() const;
  void awaitIdle(std::uint32_t lineBaud);
  static void onRxLevel(void* context, bool level, engine::Cycles at);

  Soc& soc_;
  const Rcc& rcc_;
  Dma& dma_;
  std::uint32_t sr_ = chip::usart::kSrReset, dr_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
  std::uint32_t srSeen_ = 0;  // the flags the last read of SR showed, which a read of DR clears
  OwnedEvent idle_;           // the end of an idle frame
  std::uint64_t lostBytes_ = 0;
  IrqLine irq_;
};

}  // namespace cpu
