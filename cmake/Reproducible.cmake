# SPDX-License-Identifier: Apache-2.0
# Build paths stay out of the shipped programs: __FILE__ (the serial driver's error text,
# which ends up in the device's log) reads tethyd/serial/SerialPort.cpp, and the debug info,
# and so the build id that strip keeps, is the same whatever directories the build uses.
# TETHY_PREFIX_MAP_OPTIONS holds the options; the top level applies them to the programs only
# (the tests find their data files from __FILE__).
set(_tethy_maps "${CMAKE_SOURCE_DIR}/=" "${CMAKE_BINARY_DIR}=.")
# GCC uses the last option that matches, so the deeper of the two trees (a build dir inside
# the source tree, the usual case) goes last.
string(LENGTH "${CMAKE_SOURCE_DIR}" _tethy_source_length)
string(LENGTH "${CMAKE_BINARY_DIR}" _tethy_binary_length)
if(_tethy_source_length GREATER _tethy_binary_length)
    list(REVERSE _tethy_maps)
endif()
set(TETHY_PREFIX_MAP_OPTIONS "")
foreach(_map ${_tethy_maps})
    list(APPEND TETHY_PREFIX_MAP_OPTIONS "-ffile-prefix-map=${_map}")
endforeach()
unset(_tethy_maps)
unset(_tethy_source_length)
unset(_tethy_binary_length)
