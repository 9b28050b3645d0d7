# The build for the chip: the clock image (gpsclock.elf/.bin/.map) and the
# kernel self-test image for QEMU. Included by the top-level CMakeLists.txt
# when cross-compiling (configure preset "target").
enable_testing()
include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/firmware.cmake)
# The chip's flags, plus what the stack report reads (-fstack-usage, the
# call graph) and debug information for the map.
add_compile_options(
  ${GPSCLOCK_TARGET_FLAGS} -g ${GPSCLOCK_WARNING_FLAGS} -fstack-usage -fcallgraph-info=su
  "$<$<COMPILE_LANGUAGE:CXX>:${GPSCLOCK_TARGET_CXX_FLAGS}>")
# The build type's own flags would override -Os.
set(CMAKE_CXX_FLAGS_MINSIZEREL "")
set(CMAKE_C_FLAGS_MINSIZEREL "")

set(GPSCLOCK_LINKER_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/platform/mcu/stm32f1/stm32f103c8.ld)

add_library(platform_api INTERFACE)
target_include_directories(platform_api INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/platform/include)
add_subdirectory(chip)

# Object libraries throughout: the HAL's weak call-backs and the start-up
# code's weak vectors must lose to the firmware's definitions, which an
# archive would never be searched for.
add_library(target_kernel OBJECT ${GPSCLOCK_KERNEL_SOURCES})
target_include_directories(target_kernel PUBLIC ${GPSCLOCK_KERNEL_INCLUDE_DIRS})
target_link_libraries(target_kernel PUBLIC platform_api)

add_subdirectory(platform/mcu/stm32f1)
add_subdirectory(platform/port/cortex_m3)

# main() apart, so that a measurement image can run the firmware's start-up
# under another name.
set(firmware_sources ${GPSCLOCK_FIRMWARE_SOURCES})
list(REMOVE_ITEM firmware_sources ${GPSCLOCK_FIRMWARE_MAIN})
add_library(target_firmware OBJECT ${firmware_sources})
target_include_directories(target_firmware PUBLIC ${GPSCLOCK_FIRMWARE_INCLUDE_DIRS})
target_link_libraries(target_firmware PUBLIC platform_api)
add_library(target_firmware_main OBJECT ${GPSCLOCK_FIRMWARE_MAIN})
target_link_libraries(target_firmware_main PUBLIC target_firmware)

# An image for the chip's memory map: ELF, raw binary, map file, sizes.
function(gpsclock_target_image name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf")
  target_link_options(${name} PRIVATE
    -T${GPSCLOCK_LINKER_SCRIPT} -Wl,--gc-sections -Wl,-Map=$<TARGET_FILE_DIR:${name}>/${name}.map
    -Wl,--cref -Wl,--no-warn-rwx-segments)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${GPSCLOCK_LINKER_SCRIPT})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> $<TARGET_FILE_DIR:${name}>/${name}.bin
    COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${name}>
    VERBATIM)
endfunction()

gpsclock_target_image(gpsclock)
target_link_libraries(gpsclock PRIVATE target_firmware_main target_firmware target_kernel target_port target_mcu)

# Programming a board through an ST-Link: write, verify, reset and run.
find_program(GPSCLOCK_OPENOCD openocd)
if(GPSCLOCK_OPENOCD)
  add_custom_target(flash
    COMMAND ${GPSCLOCK_OPENOCD} -f interface/stlink.cfg -f target/stm32f1x.cfg
            -c "program $<TARGET_FILE:gpsclock> verify reset exit"
    DEPENDS gpsclock
    USES_TERMINAL
    COMMENT "Flashing gpsclock.elf through the ST-Link")
else()
  message(STATUS "target: openocd not found (./scripts/setup.sh installs it): no flash target")
endif()

add_subdirectory(tests/target)
