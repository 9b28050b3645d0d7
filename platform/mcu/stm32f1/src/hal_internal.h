// Helpers shared by the HAL's register-level parts.
#pragma once

#include <cstdint>

namespace stm32f1 {

// The HAL time base runs at the most urgent priority, above the kernel.
constexpr std::uint32_t kTickPriority = 0;

// Start-up timeouts in HAL milliseconds.
constexpr std::uint32_t kOscTimeoutMs = 100;
constexpr std::uint32_t kLseTimeoutMs = 5000;
constexpr std::uint32_t kClockSwitchTimeoutMs = 5000;
constexpr std::uint32_t kRtcTimeoutMs = 1000;

// Polls until (reg & mask) == expected or timeoutMs HAL milliseconds have
// passed; true if the bits came to the expected value.
bool waitBits(const volatile std::uint32_t& reg, std::uint32_t mask, std::uint32_t expected,
              std::uint32_t timeoutMs);

// Turns on the PWR clock and backup-domain write access for one change of
// the backup domain, and leaves the PWR clock as it found it.
class BackupDomainAccess {
 public:
  BackupDomainAccess();
  ~BackupDomainAccess();
  BackupDomainAccess(const BackupDomainAccess&) = delete;
  BackupDomainAccess& operator=(const BackupDomainAccess&) = delete;
  bool ok() const { return ok_; }

 private:
  bool pwrWasOff_;
  bool ok_;
};

}  // namespace stm32f1
