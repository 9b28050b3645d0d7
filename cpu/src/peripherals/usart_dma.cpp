#include "peripherals/usart_dma.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "peripherals/rcc.h"

namespace cpu {
namespace {

constexpr std::uint32_t kUsart2Dr = chip::base::kUsart2 + chip::usart::kDr;
constexpr double kBaudTolerance = 0.03;

}  // namespace

// ------------------------------------------------------------------ DMA1

Dma::Dma(Soc& soc) : soc_(soc) {
  for (int c = 0; c < chip::dma::kChannels; ++c) irqs_[c].bind(soc.nvic(), chip::irq::dma1Channel(c + 1));
}

void Dma::reset() {
  channels_ = {};
  isr_ = 0;
  for (IrqLine& line : irqs_) line.reset();
}

bool Dma::clocked() const { return rcc_->ahbenr() & chip::rcc::kAhbDma1; }

void Dma::updateLine(int index) {
  using namespace chip::dma;
  const std::uint32_t flags = (isr_ >> (4 * index)) & 0xFu;
  const std::uint32_t ccr = channels_[index].ccr;
  irqs_[index].set(((flags & kFlagComplete) && (ccr & kCcrTcie)) || ((flags & kFlagHalf) && (ccr & kCcrHtie)) ||
                   ((flags & kFlagError) && (ccr & kCcrTeie)));
}

bool Dma::transfer(int channel, std::uint32_t from, std::uint8_t byte) {
  using namespace chip::dma;
  const int index = channel - 1;
  Channel& ch = channels_[index];
  if (!clocked() || !(ch.ccr & kCcrEn) || (ch.ccr & kCcrDir) || ch.cndtr == 0 || ch.cpar != from) return false;
  const std::uint32_t step = (ch.ccr & kCcrMinc) ? ch.reload - ch.cndtr : 0;
  const unsigned msize = 1u << ((ch.ccr >> kCcrMsizeShift) & 3u);
  const std::uint32_t to = ch.cmar + step * msize;
  std::uint8_t* memory = soc_.dmaMemory(to, msize);
  if (memory == nullptr) {
    soc_.violation(to, "DMA1 channel " + std::to_string(channel) + " writes outside SRAM: transfer error, channel disabled");
    isr_ |= (kFlagError | kFlagGlobal) << (4 * index);
    ch.ccr &= ~kCcrEn;
    updateLine(index);
    return true;
  }
  std::memset(memory, 0, msize);
  *memory = byte;
  --ch.cndtr;
  std::uint32_t flags = 0;
  if (ch.reload - ch.cndtr == ch.reload / 2u) flags |= kFlagHalf | kFlagGlobal;
  if (ch.cndtr == 0) {
    flags |= kFlagComplete | kFlagGlobal;
    if (ch.ccr & kCcrCirc) ch.cndtr = ch.reload;
  }
  isr_ |= flags << (4 * index);
  updateLine(index);
  return true;
}

std::uint32_t Dma::read(std::uint32_t offset, unsigned) {
  using namespace chip::dma;
  if (offset == kIsr) return isr_;
  if (offset == kIfcr) return 0;
  if (offset >= kChannel1 && offset < kChannel1 + kChannels * kChannelStride) {
    const Channel& ch = channels_[(offset - kChannel1) / kChannelStride];
    switch ((offset - kChannel1) % kChannelStride) {
      case kCcr: return ch.ccr;
      case kCndtr: return ch.cndtr;
      case kCpar: return ch.cpar;
      case kCmar: return ch.cmar;
      default: break;
    }
  }
  soc_.unmodelled(chip::base::kDma1 + offset, false);
  return 0;
}

void Dma::writeChannel(int index, std::uint32_t reg, std::uint32_t value) {
  using namespace chip::dma;
  const std::uint32_t address = chip::base::kDma1 + kChannel1 + kChannelStride * index + reg;
  const int channel = index + 1;
  Channel& ch = channels_[index];
  if (reg == kCcr) {
    ch.ccr = value & kCcrWritable;
    if ((ch.ccr & kCcrEn) && channel != kUsart2RxChannel)
      soc_.violation(address, "DMA1 channel " + std::to_string(channel) + " enabled: only channel 6 is modelled");
    if ((ch.ccr & kCcrEn) && (ch.ccr & (kCcrMem2Mem | kCcrPinc)))
      soc_.violation(address, "DMA1 channel 6 in memory-to-memory or peripheral-increment mode: not modelled");
    updateLine(index);
    return;
  }
  if (ch.ccr & kCcrEn) {
    soc_.violation(address, "DMA1 channel " + std::to_string(channel) +
                                " count or address written while the channel is enabled: ignored");
    return;
  }
  if (reg == kCndtr) {
    ch.cndtr = value & kCndtrMask;
    ch.reload = ch.cndtr;
  } else if (reg == kCpar) {
    ch.cpar = value;
  } else if (reg == kCmar) {
    ch.cmar = value;
  } else {
    soc_.unmodelled(address, true);
  }
}

void Dma::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  using namespace chip::dma;
  if (offset == kIfcr) {
    // A channel's global flag clears all four of its flags.
    std::uint32_t clear = value & kFlagsMask;
    for (int c = 0; c < kChannels; ++c)
      if (clear & (kFlagGlobal << (4 * c))) clear |= 0xFu << (4 * c);
    isr_ &= ~clear;
    for (int c = 0; c < kChannels; ++c) updateLine(c);
    return;
  }
  if (offset >= kChannel1 && offset < kChannel1 + kChannels * kChannelStride) {
    writeChannel(static_cast<int>((offset - kChannel1) / kChannelStride), (offset - kChannel1) % kChannelStride,
                 value);
    return;
  }
  soc_.unmodelled(chip::base::kDma1 + offset, true);
}

// ------------------------------------------------------------------ USART2

Usart::Usart(Soc& soc, const Rcc& rcc, Dma& dma, engine::Net& rxPin) : soc_(soc), rcc_(rcc), dma_(dma) {
  irq_.bind(soc.nvic(), chip::irq::kUsart2);
  rxPin.addListener(onRxLevel, this);
}

void Usart::reset() {
  sr_ = chip::usart::kSrReset;
  dr_ = brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  srSeen_ = 0;
  idle_.cancel();
  lostBytes_ = 0;
  irq_.reset();
}

// The interrupt mapping of RM0008 figure 281: the error flags FE and NE,
// and ORE too, reach EIE only in multibuffer (DMA) reception.
void Usart::updateLine() {
  using namespace chip::usart;
  const bool dmaErrors = (cr3_ & kCr3Eie) && (cr3_ & kCr3Dmar);
  irq_.set(((sr_ & kSrRxne) && (cr1_ & kCr1RxneIe)) || ((sr_ & kSrOre) && ((cr1_ & kCr1RxneIe) || dmaErrors)) ||
           ((sr_ & kSrPe) && (cr1_ & kCr1PeIe)) || ((sr_ & (kSrFe | kSrNe)) && dmaErrors) ||
           ((sr_ & kSrTxe) && (cr1_ & kCr1TxeIe)) || ((sr_ & kSrTc) && (cr1_ & kCr1TcIe)) ||
           ((sr_ & kSrIdle) && (cr1_ & kCr1IdleIe)));
}

bool Usart::receiving() const {
  using namespace chip::usart;
  return (rcc_.apb1enr() & chip::rcc::kApb1Usart2) && (cr1_ & kCr1Ue) && (cr1_ & kCr1Re);
}

// The next idle frame ends one frame (start, data and stop bits) from now,
// at the USART's own rate or the line's if that is slower: a cycle after
// the next byte when it is sent back to back.
void Usart::awaitIdle(std::uint32_t lineBaud) {
  using namespace chip::usart;
  const std::uint32_t brr = brr_ & 0xFFFFu;
  const std::uint32_t pclk = rcc_.pclk1Hz();
  if (!receiving() || brr == 0 || pclk == 0) {
    idle_.cancel();
    return;
  }
  const std::uint32_t stopBits = (cr2_ & kCr2StopMask) >= (2u << 12) ? 2u : 1u;
  const std::uint64_t bits = 1u + ((cr1_ & kCr1M) ? 9u : 8u) + stopBits;
  engine::Cycles frame = bits * brr * std::uint64_t{engine::kCoreHz} / pclk;
  if (lineBaud != 0) frame = std::max<engine::Cycles>(frame, bits * engine::kCoreHz / lineBaud);
  idle_.at(engine::boardClock().now() + frame + 1, [this] {
    if (!receiving()) return;
    sr_ |= chip::usart::kSrIdle;
    updateLine();
  });
}

// A start bit: the line is no longer idle.
void Usart::onRxLevel(void* context, bool level, engine::Cycles) {
  if (!level) static_cast<Usart*>(context)->idle_.cancel();
}

// Any read of DR, the DMA's too: the byte is taken, and the flags the last
// read of SR showed are cleared.
void Usart::readDr() {
  sr_ &= ~(chip::usart::kSrRxne | srSeen_);
  srSeen_ = 0;
}

void Usart::receive(std::uint8_t byte, std::uint32_t lineBaud) {
  using namespace chip::usart;
  if (!receiving()) {
    ++lostBytes_;
    return;
  }
  // A frame came, so IDLE may rise again once the line rests.
  awaitIdle(lineBaud);
  const std::uint32_t brr = brr_ & 0xFFFFu;
  const std::uint32_t baud = brr == 0 ? 0 : rcc_.pclk1Hz() / brr;
  if (baud == 0 || std::fabs(static_cast<double>(baud) - lineBaud) > kBaudTolerance * lineBaud) {
    soc_.violation(chip::base::kUsart2 + kBrr, "USART2 receives at " + std::to_string(baud) +
                                                   " baud but the line runs at " + std::to_string(lineBaud) +
                                                   " (BRR set for another PCLK1?)");
    ++lostBytes_;
    lineError();
    return;
  }
  if (sr_ & kSrRxne) {  // the previous byte was never taken
    sr_ |= kSrOre;
    ++lostBytes_;
    updateLine();
    return;
  }
  dr_ = byte;
  // The DMA's read of DR leaves RXNE clear.
  if ((cr3_ & kCr3Dmar) && dma_.transfer(chip::dma::kUsart2RxChannel, kUsart2Dr, byte)) {
    readDr();
    updateLine();
    return;
  }
  sr_ |= kSrRxne;
  ++lostBytes_;
  updateLine();
}

void Usart::lineError() {
  sr_ |= chip::usart::kSrFe;
  updateLine();
}

std::uint32_t Usart::read(std::uint32_t offset, unsigned) {
  using namespace chip::usart;
  switch (offset) {
    case kSr:
      srSeen_ = sr_ & kSrReadThenDrClears;
      return sr_;
    case kDr:
      readDr();
      updateLine();
      return dr_ & kDrMask;
    case kBrr: return brr_;
    case kCr1: return cr1_;
    case kCr2: return cr2_;
    case kCr3: return cr3_;
    case kGtpr: return gtpr_;
    default: soc_.unmodelled(chip::base::kUsart2 + offset, false); return 0;
  }
}

void Usart::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  using namespace chip::usart;
  const std::uint32_t address = chip::base::kUsart2 + offset;
  switch (offset) {
    case kSr:
      // RXNE and TC clear on a written 0; the rest is read-only.
      sr_ &= value | ~(kSrRxne | kSrTc);
      updateLine();
      return;
    case kDr:
      soc_.violation(address, "USART2 transmit: writes to DR are not modelled (the board sends nothing)");
      return;
    case kBrr:
      if (cr1_ & kCr1Ue) soc_.violation(address, "USART2 BRR written while the USART is enabled");
      brr_ = value & 0xFFFFu;
      return;
    case kCr1: {
      const bool was = receiving();
      cr1_ = value & kCr1Writable;  // with TE the transmitter idles: TXE and TC stay set
      if (receiving() != was) awaitIdle(0);  // a receiver just enabled waits for an idle frame first
      updateLine();
      return;
    }
    case kCr2: cr2_ = value & kCr2Writable; return;
    case kCr3:
      cr3_ = value & kCr3Writable;
      if (cr3_ & kCr3Dmat) soc_.violation(address, "USART2 transmit DMA enabled: not modelled");
      updateLine();
      return;
    case kGtpr: gtpr_ = value & 0xFFFFu; return;
    default: soc_.unmodelled(address, true);
  }
}

}  // namespace cpu
