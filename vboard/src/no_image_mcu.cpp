// A build without the emulated core: no image can run.
#include "mcu_side.h"

namespace vboard {

struct FirmwareImage {};

bool imagesSupported() { return false; }

std::shared_ptr<const FirmwareImage> readFirmwareImage(const std::string& path, std::string& error) {
  error = "cannot run " + path + ": this build has no emulated core (libunicorn-dev and libcapstone-dev missing)";
  return nullptr;
}

std::unique_ptr<McuSide> makeImageMcu(const FirmwareImage&, bool) { return nullptr; }

}  // namespace vboard
