// USART2 reception and DMA1 (RM0008 sections 13 and 27): the receiver
// takes a byte at the end of its stop bit; with DMAR set, channel 6 moves it
// from DR into memory at once and counts CNDTR down (circular mode reloads
// it). The rules for a byte nobody takes match the host build's.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "machine_impl.h"

namespace cpu {
namespace {

constexpr std::uint32_t kSrPe = 1u << 0, kSrFe = 1u << 1, kSrNe = 1u << 2, kSrOre = 1u << 3, kSrIdle = 1u << 4,
                        kSrRxne = 1u << 5, kSrTc = 1u << 6, kSrTxe = 1u << 7;
constexpr std::uint32_t kCr1Ue = 1u << 13, kCr1Peie = 1u << 8, kCr1Txeie = 1u << 7, kCr1Tcie = 1u << 6,
                        kCr1Rxneie = 1u << 5, kCr1Idleie = 1u << 4, kCr1Te = 1u << 3, kCr1Re = 1u << 2;
constexpr std::uint32_t kCr3Eie = 1u << 0, kCr3Dmar = 1u << 6, kCr3Dmat = 1u << 7;
constexpr std::uint32_t kUsart2Dr = 0x40004404u;
constexpr double kBaudTolerance = 0.03;

constexpr std::uint32_t kCcrEn = 1u << 0, kCcrTcie = 1u << 1, kCcrHtie = 1u << 2, kCcrTeie = 1u << 3,
                        kCcrDir = 1u << 4, kCcrCirc = 1u << 5, kCcrPinc = 1u << 6, kCcrMinc = 1u << 7,
                        kCcrMem2Mem = 1u << 14;
constexpr std::uint32_t kGif = 1u << 0, kTcif = 1u << 1, kHtif = 1u << 2, kTeif = 1u << 3;
constexpr int kRxChannel = 5;  // channel 6, zero-based

}  // namespace

void Machine::Impl::usartIrqUpdate() {
  const bool on = ((uSr & kSrRxne) && (uCr1 & kCr1Rxneie)) ||
                  ((uSr & kSrOre) && ((uCr1 & kCr1Rxneie) || (uCr3 & kCr3Eie))) ||
                  ((uSr & kSrPe) && (uCr1 & kCr1Peie)) ||
                  ((uSr & (kSrFe | kSrNe)) && (uCr3 & kCr3Eie) && (uCr3 & kCr3Dmar)) ||
                  ((uSr & kSrTxe) && (uCr1 & kCr1Txeie)) || ((uSr & kSrTc) && (uCr1 & kCr1Tcie)) ||
                  ((uSr & kSrIdle) && (uCr1 & kCr1Idleie));
  if (on) setPending(16 + kIrqUsart2);
}

void Machine::Impl::dmaIrqUpdate(int channel) {
  const std::uint32_t flags = (dmaIsr >> (4 * channel)) & 0xFu;
  const std::uint32_t ccr = dma[channel].ccr;
  if (((flags & kTcif) && (ccr & kCcrTcie)) || ((flags & kHtif) && (ccr & kCcrHtie)) ||
      ((flags & kTeif) && (ccr & kCcrTeie)))
    setPending(chip::exception::ofIrq(chip::irq::dma1Channel(channel + 1)));
}

void Machine::Impl::usartReceive(std::uint8_t byte, std::uint32_t lineBaud) {
  if (!(apb1enr & (1u << 17)) || !(uCr1 & kCr1Ue) || !(uCr1 & kCr1Re)) {
    ++lostBytes;
    return;
  }
  const std::uint32_t brr = uBrr & 0xFFFFu;
  const std::uint32_t baud = brr == 0 ? 0 : pclk1() / brr;
  if (baud == 0 || std::fabs(static_cast<double>(baud) - lineBaud) > kBaudTolerance * lineBaud) {
    violation(0x40004408u, "USART2 receives at " + std::to_string(baud) + " baud but the line runs at " +
                               std::to_string(lineBaud) + " (BRR set for another PCLK1?)");
    ++lostBytes;
    usartError();
    return;
  }
  if (uSr & kSrRxne) {  // the previous byte was never taken
    uSr |= kSrOre;
    ++lostBytes;
    usartIrqUpdate();
    return;
  }
  uDr = byte;
  DmaChannel& ch = dma[kRxChannel];
  if ((uCr3 & kCr3Dmar) && (ahbenr & 1u) && (ch.ccr & kCcrEn) && !(ch.ccr & kCcrDir) && ch.cndtr != 0 &&
      ch.cpar == kUsart2Dr) {
    // The DMA's read of DR leaves RXNE clear.
    const std::uint32_t index = (ch.ccr & kCcrMinc) ? ch.reload - ch.cndtr : 0;
    const unsigned msize = 1u << ((ch.ccr >> 10) & 3u);
    std::uint8_t* to = hostPointer(ch.cmar + index * msize, msize);
    if (to == nullptr || ch.cmar + index * msize < kSramBase) {
      violation(ch.cmar + index * msize, "DMA1 channel 6 writes outside SRAM: transfer error, channel disabled");
      dmaIsr |= (kTeif | kGif) << (4 * kRxChannel);
      ch.ccr &= ~kCcrEn;
      dmaIrqUpdate(kRxChannel);
      return;
    }
    std::memset(to, 0, msize);
    *to = byte;
    --ch.cndtr;
    std::uint32_t flags = 0;
    if (ch.reload - ch.cndtr == ch.reload / 2u) flags |= kHtif | kGif;
    if (ch.cndtr == 0) {
      flags |= kTcif | kGif;
      if (ch.ccr & kCcrCirc) ch.cndtr = ch.reload;
    }
    dmaIsr |= flags << (4 * kRxChannel);
    dmaIrqUpdate(kRxChannel);
    return;
  }
  uSr |= kSrRxne;
  ++lostBytes;
  usartIrqUpdate();
}

void Machine::Impl::usartError() {
  uSr |= kSrFe;
  usartIrqUpdate();
}

std::uint32_t Machine::Impl::usartRead(std::uint32_t offset) {
  switch (offset) {
    case 0x00: return uSr;
    case 0x04: {
      // Reading DR takes the byte and, after a read of SR, clears the errors.
      const std::uint32_t v = uDr & 0x1FFu;
      uSr &= ~(kSrRxne | kSrOre | kSrFe | kSrNe | kSrPe | kSrIdle);
      return v;
    }
    case 0x08: return uBrr;
    case 0x0C: return uCr1;
    case 0x10: return uCr2;
    case 0x14: return uCr3;
    case 0x18: return uGtpr;
    default: unmodelled(0x40004400u + offset, false); return 0;
  }
}

void Machine::Impl::usartWrite(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case 0x00:
      // RXNE and TC clear on a written 0; the rest is read-only.
      uSr &= value | ~(kSrRxne | kSrTc);
      return;
    case 0x04:
      violation(0x40004404u, "USART2 transmit: writes to DR are not modelled (the board sends nothing)");
      return;
    case 0x08:
      if (uCr1 & kCr1Ue) violation(0x40004408u, "USART2 BRR written while the USART is enabled");
      uBrr = value & 0xFFFFu;
      return;
    case 0x0C:
      uCr1 = value & 0x3FFFu;  // with TE the transmitter idles: TXE and TC stay set
      usartIrqUpdate();
      return;
    case 0x10: uCr2 = value & 0x7F7Fu; return;
    case 0x14:
      uCr3 = value & 0x7FFu;
      if (uCr3 & kCr3Dmat) violation(0x40004414u, "USART2 transmit DMA enabled: not modelled");
      usartIrqUpdate();
      return;
    case 0x18: uGtpr = value & 0xFFFFu; return;
    default: unmodelled(0x40004400u + offset, true);
  }
}

std::uint32_t Machine::Impl::dmaRead(std::uint32_t offset) {
  if (offset == 0x00) return dmaIsr;
  if (offset == 0x04) return 0;
  if (offset >= 0x08 && offset < 0x08 + 7 * 20) {
    const DmaChannel& ch = dma[(offset - 8) / 20];
    switch ((offset - 8) % 20) {
      case 0: return ch.ccr;
      case 4: return ch.cndtr;
      case 8: return ch.cpar;
      case 12: return ch.cmar;
      default: break;
    }
  }
  unmodelled(0x40020000u + offset, false);
  return 0;
}

void Machine::Impl::dmaWrite(std::uint32_t offset, std::uint32_t value) {
  if (offset == 0x04) {
    // A channel's global flag clears all four of its flags.
    std::uint32_t clear = value & 0x0FFFFFFFu;
    for (int c = 0; c < 7; ++c)
      if (clear & (kGif << (4 * c))) clear |= 0xFu << (4 * c);
    dmaIsr &= ~clear;
    return;
  }
  if (offset >= 0x08 && offset < 0x08 + 7 * 20) {
    const int c = static_cast<int>((offset - 8) / 20);
    DmaChannel& ch = dma[c];
    const std::uint32_t reg = (offset - 8) % 20;
    const bool enabled = ch.ccr & kCcrEn;
    if (reg == 0) {
      ch.ccr = value & 0x7FFFu;
      if ((ch.ccr & kCcrEn) && c != kRxChannel)
        violation(0x40020000u + offset, "DMA1 channel " + std::to_string(c + 1) + " enabled: only channel 6 is modelled");
      if ((ch.ccr & kCcrEn) && (ch.ccr & (kCcrMem2Mem | kCcrPinc)))
        violation(0x40020000u + offset, "DMA1 channel 6 in memory-to-memory or peripheral-increment mode: not modelled");
      dmaIrqUpdate(c);
      return;
    }
    if (enabled) {
      violation(0x40020000u + offset, "DMA1 channel " + std::to_string(c + 1) +
                                          " count or address written while the channel is enabled: ignored");
      return;
    }
    if (reg == 4) {
      ch.cndtr = value & 0xFFFFu;
      ch.reload = ch.cndtr;
    } else if (reg == 8) {
      ch.cpar = value;
    } else if (reg == 12) {
      ch.cmar = value;
    } else {
      unmodelled(0x40020000u + offset, true);
    }
    return;
  }
  unmodelled(0x40020000u + offset, true);
}

}  // namespace cpu
