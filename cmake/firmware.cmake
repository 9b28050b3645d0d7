# The one description of the firmware's sources and flags. Included by the
# host build (firmware/CMakeLists.txt), the chip build (cmake/target.cmake),
# and read by scripts/cross_check.sh and scripts/check.d/fuzz.sh in script
# mode:
#   cmake -DGPSCLOCK_PRINT="VAR;VAR..." -P cmake/firmware.cmake
# prints each variable's items on one line, separated by spaces.
get_filename_component(GPSCLOCK_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
# A new source file is picked up at the next build (not in script mode).
set(gpsclock_glob_watch CONFIGURE_DEPENDS)
if(CMAKE_SCRIPT_MODE_FILE)
  set(gpsclock_glob_watch "")
endif()

# One library per folder on the host, in link order.
set(GPSCLOCK_FIRMWARE_PARTS lib gps drivers tasks board)
set(GPSCLOCK_FIRMWARE_SOURCES "")
foreach(part ${GPSCLOCK_FIRMWARE_PARTS})
  file(GLOB GPSCLOCK_FIRMWARE_${part}_SOURCES ${gpsclock_glob_watch} ${GPSCLOCK_ROOT}/firmware/${part}/*.cpp)
  list(SORT GPSCLOCK_FIRMWARE_${part}_SOURCES)
  list(APPEND GPSCLOCK_FIRMWARE_SOURCES ${GPSCLOCK_FIRMWARE_${part}_SOURCES})
endforeach()
# main() apart: the host renames it, a measurement image runs it under
# another name.
set(GPSCLOCK_FIRMWARE_MAIN ${GPSCLOCK_ROOT}/firmware/board/main.cpp)
# The GPS intake alone (ring, framer, parser, helpers, calendar), for the fuzzer.
set(GPSCLOCK_GPS_INTAKE_SOURCES
  ${GPSCLOCK_ROOT}/firmware/gps/uart.cpp ${GPSCLOCK_ROOT}/firmware/gps/nmea.cpp ${GPSCLOCK_ROOT}/firmware/gps/utils.cpp
  ${GPSCLOCK_ROOT}/firmware/gps/calendar.cpp)
file(GLOB GPSCLOCK_KERNEL_SOURCES ${gpsclock_glob_watch} ${GPSCLOCK_ROOT}/platform/kernel/*.cpp)
list(SORT GPSCLOCK_KERNEL_SOURCES)

# The firmware sees only itself and the platform API; the kernel core also
# its own folder.
set(GPSCLOCK_FIRMWARE_INCLUDE_DIRS ${GPSCLOCK_ROOT}/platform/include ${GPSCLOCK_ROOT}/firmware)
set(GPSCLOCK_KERNEL_INCLUDE_DIRS ${GPSCLOCK_ROOT}/platform/kernel)

set(GPSCLOCK_WARNING_FLAGS -Wall -Wextra -Werror)
# The chip's code generation: every firmware and kernel object for the
# STM32F103 is compiled with these.
set(GPSCLOCK_TARGET_CPU_FLAGS -mcpu=cortex-m3 -mthumb)
set(GPSCLOCK_TARGET_FLAGS ${GPSCLOCK_TARGET_CPU_FLAGS} -Os -ffunction-sections -fdata-sections)
set(GPSCLOCK_TARGET_CXX_FLAGS -std=c++17 -fno-exceptions -fno-rtti -fno-threadsafe-statics)

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED GPSCLOCK_PRINT)
  foreach(var ${GPSCLOCK_PRINT})
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "cmake/firmware.cmake: no variable ${var}")
    endif()
    string(JOIN " " line ${${var}})
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${line}")
  endforeach()
endif()
