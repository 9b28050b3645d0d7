// The chip's own image (gpsclock.elf) to run on the board in place of the
// host build of the firmware, on an emulated Cortex-M3.
#pragma once

#include <memory>
#include <string>

namespace vboard {

// Opaque to the tool: the board alone knows what is inside.
struct FirmwareImage;

// False when this build has no emulated core (configured without
// libunicorn-dev / libcapstone-dev).
bool imagesSupported();

// Reads and checks an image: an ARM ELF file whose segments fit the
// STM32F103C8's flash and SRAM and that has the kernel's idle wait. On
// failure returns nothing and sets `error` to one line naming the file.
std::shared_ptr<const FirmwareImage> readFirmwareImage(const std::string& path, std::string& error);

}  // namespace vboard
