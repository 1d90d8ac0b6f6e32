# Reads the driver list (cmake/drivers.cmake) into FW_DRIVERS and, per driver
# NAME, FW_DRIVER_<NAME>_FOLDER, _GUID, _BUDGET and _DEPEX; FW_DRIVER_FOLDERS
# holds the folders in the same order.
#
# In a build, fw_driver_header(DIR) writes DIR/fw/drivers.h, the same list
# for C++ (fw::kDrivers). As a script it prints one field of every driver, a
# line each, for the shell scripts:
#   cmake -DFIELD=NAME|FOLDER|GUID|BUDGET|DEPEX -P cmake/driver-decls.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
set(FW_DRIVERS)
set(FW_DRIVER_FOLDERS)

macro(fw_driver name)
  cmake_parse_arguments(_fwd "" "FOLDER;GUID;BUDGET;DEPEX" "" ${ARGN})
  foreach(_fwd_field IN ITEMS FOLDER GUID BUDGET DEPEX)
    if(NOT _fwd_${_fwd_field})
      message(FATAL_ERROR "driver ${name}: no ${_fwd_field} in cmake/drivers.cmake")
    endif()
  endforeach()
  string(REGEX REPLACE "[0-9A-Fa-f]" "h" _fwd_shape "${_fwd_GUID}")
  if(NOT _fwd_shape STREQUAL "hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh")
    message(FATAL_ERROR "driver ${name}: GUID ${_fwd_GUID} is not of the form 8-4-4-4-12 hex digits")
  endif()
  if(NOT _fwd_BUDGET MATCHES "^[0-9]+$")
    message(FATAL_ERROR "driver ${name}: BUDGET ${_fwd_BUDGET} is not a number of bytes")
  endif()
  if("${name}" IN_LIST FW_DRIVERS OR _fwd_FOLDER IN_LIST FW_DRIVER_FOLDERS)
    message(FATAL_ERROR "driver ${name}: its name or folder ${_fwd_FOLDER} is declared twice")
  endif()
  list(APPEND FW_DRIVERS ${name})
  list(APPEND FW_DRIVER_FOLDERS ${_fwd_FOLDER})
  string(TOUPPER "${_fwd_GUID}" FW_DRIVER_${name}_GUID)
  set(FW_DRIVER_${name}_FOLDER ${_fwd_FOLDER})
  set(FW_DRIVER_${name}_BUDGET ${_fwd_BUDGET})
  set(FW_DRIVER_${name}_DEPEX ${_fwd_DEPEX})
endmacro()

include("${CMAKE_CURRENT_LIST_DIR}/drivers.cmake")

# The C++ initialiser of a GUID in text form: {0x..., 0x..., 0x..., {0x.., ...}}.
function(fw_guid_initializer text out)
  string(SUBSTRING "${text}" 0 8 d1)
  string(SUBSTRING "${text}" 9 4 d2)
  string(SUBSTRING "${text}" 14 4 d3)
  string(SUBSTRING "${text}" 19 4 d4a)
  string(SUBSTRING "${text}" 24 12 d4b)
  set(bytes)
  foreach(i RANGE 0 14 2)
    string(SUBSTRING "${d4a}${d4b}" ${i} 2 b)
    list(APPEND bytes "0x${b}")
  endforeach()
  list(JOIN bytes ", " bytes)
  set(${out} "{0x${d1}, 0x${d2}, 0x${d3}, {${bytes}}}" PARENT_SCOPE)
endfunction()

function(fw_driver_header dir)
  set(rows)
  foreach(d IN LISTS FW_DRIVERS)
    fw_guid_initializer("${FW_DRIVER_${d}_GUID}" guid)
    string(APPEND rows "    {\"${d}\", \"${d}.efi\", \"${FW_DRIVER_${d}_FOLDER}\", ${guid}, ${FW_DRIVER_${d}_BUDGET},\n"
                       "     \"${FW_DRIVER_${d}_DEPEX}\"},\n")
  endforeach()
  file(CONFIGURE OUTPUT "${dir}/fw/drivers.h" @ONLY CONTENT [=[
// Made by cmake/driver-decls.cmake from cmake/drivers.cmake; edit the list there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/base.h"

namespace fw {

// A shipped driver, as declared once for the whole tree.
struct DriverDecl {
  const char* name;    // its user-interface name
  const char* image;   // its image file, as the firmware build names it
  const char* folder;  // its sources, from the top of the tree
  EFI_GUID file_guid;  // the name of its firmware file
  uint64_t budget;     // the most bytes its image may take
  const char* depex;   // the source of its dependency expression
};

// In load order: the order of the files in the firmware volume.
inline constexpr DriverDecl kDrivers[] = {
@rows@};

inline constexpr size_t kDriverCount = sizeof kDrivers / sizeof kDrivers[0];

}  // namespace fw
]=])
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT FIELD MATCHES "^(NAME|FOLDER|GUID|BUDGET|DEPEX)$")
    message(FATAL_ERROR "usage: cmake -DFIELD=NAME|FOLDER|GUID|BUDGET|DEPEX -P cmake/driver-decls.cmake")
  endif()
  foreach(d IN LISTS FW_DRIVERS)
    if(FIELD STREQUAL "NAME")
      set(v ${d})
    else()
      set(v ${FW_DRIVER_${d}_${FIELD}})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${v}")
  endforeach()
endif()
