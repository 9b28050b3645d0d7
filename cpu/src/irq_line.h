// The interrupt request signals of the peripherals into the NVIC. On the
// chip they are levels: a peripheral holds its line high while one of its
// enabled flags is up, and the NVIC pends the interrupt on a rising edge,
// keeps it pending while the line is high and the interrupt not active, and
// pends it again when its handler returns with the line still high.
#pragma once

namespace cpu {

// What the NVIC offers the peripherals (the core implements it).
class InterruptInput {
 public:
  // Device interrupt `irq` (0..42) now asserted or not.
  virtual void irqLevel(int irq, bool asserted) = 0;
  // A pulse on the core's event input (an EXTI event line): wakes a WFE.
  virtual void wakeEvent() = 0;

 protected:
  ~InterruptInput() = default;
};

// One interrupt signal of a peripheral: set() it to (flags & enables) after
// any change of either; it reaches the NVIC only when the level changes.
class IrqLine {
 public:
  void bind(InterruptInput& nvic, int irq) {
    nvic_ = &nvic;
    irq_ = irq;
  }
  void set(bool asserted) {
    if (asserted == asserted_) return;
    asserted_ = asserted;
    nvic_->irqLevel(irq_, asserted);
  }
  bool asserted() const { return asserted_; }
  // Low again without telling the NVIC (both are being reset).
  void reset() { asserted_ = false; }

 private:
  InterruptInput* nvic_ = nullptr;
  int irq_ = 0;
  bool asserted_ = false;
};

}  // namespace cpu
