# The delivery form of the images: each driver as a firmware file (its
# dependency expression compiled from the source cmake/drivers.cmake names, the image, its name
# and version) and the three files in one firmware volume. efi-pack runs on
# the build machine, so it is built here with the host compiler as a project
# of its own.
include(ExternalProject)

find_program(FW_HOST_CXX NAMES clang++-14 clang++ g++ c++ REQUIRED)
set(FW_EFI_PACK "${CMAKE_BINARY_DIR}/host-tools/efi-pack")
ExternalProject_Add(efi_pack_host
  SOURCE_DIR "${CMAKE_SOURCE_DIR}/cmake/host-tools"
  BINARY_DIR "${CMAKE_BINARY_DIR}/host-tools"
  PREFIX "${CMAKE_BINARY_DIR}/host-tools-ep"
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${FW_HOST_CXX} -DCMAKE_BUILD_TYPE=Release -DFW_TOOLS_VERSION=${PROJECT_VERSION}
             -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
             -DFW_GENERATED_INCLUDE=${FW_GENERATED_INCLUDE}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${FW_EFI_PACK}")

# The version every driver file carries in its VERSION section.
set(FW_DRIVER_VERSION "1.0")
set(FW_DRIVER_BUILD 1)

# Every declared driver, in the declared order, and each built by its folder.
foreach(image IN LISTS FW_DRIVERS)
  if(NOT TARGET ${image})
    message(FATAL_ERROR "driver ${image} is declared in cmake/drivers.cmake, but ${FW_DRIVER_${image}_FOLDER}/ "
                        "makes no fw_image(${image} ...)")
  endif()
endforeach()
set(fw_ffs_files)
foreach(image IN LISTS FW_DRIVERS)
  set(src "${CMAKE_SOURCE_DIR}/${FW_DRIVER_${image}_DEPEX}")
  set(depex "${CMAKE_BINARY_DIR}/${image}.depex")
  set(ffs "${CMAKE_BINARY_DIR}/${image}.ffs")
  add_custom_command(OUTPUT "${depex}"
    COMMAND "${FW_EFI_PACK}" depex "${src}" -o "${depex}"
    DEPENDS "${src}" efi_pack_host "${FW_EFI_PACK}"
    COMMENT "Dependency expression ${image}.depex" VERBATIM)
  # The file GUID is the one efi-pack knows for the driver's name.
  add_custom_command(OUTPUT "${ffs}"
    COMMAND "${FW_EFI_PACK}" ffs --guid ${image} --depex "${depex}" --pe32 $<TARGET_FILE:${image}>
            --ui ${image} --version ${FW_DRIVER_VERSION} --build ${FW_DRIVER_BUILD} -o "${ffs}"
    DEPENDS ${image} "$<TARGET_FILE:${image}>" "${depex}" efi_pack_host "${FW_EFI_PACK}"
    COMMENT "Firmware file ${image}.ffs" VERBATIM)
  list(APPEND fw_ffs_files "${ffs}")
endforeach()

set(fw_volume "${CMAKE_BINARY_DIR}/PlatformDrivers.fv")
add_custom_command(OUTPUT "${fw_volume}"
  COMMAND "${FW_EFI_PACK}" fv --block-size 0x1000 -o "${fw_volume}" ${fw_ffs_files}
  COMMAND ${CMAKE_COMMAND} -DFILE=${fw_volume} -P "${CMAKE_SOURCE_DIR}/cmake/print-size.cmake"
  DEPENDS ${fw_ffs_files} efi_pack_host "${FW_EFI_PACK}"
  COMMENT "Firmware volume PlatformDrivers.fv" VERBATIM)
add_custom_target(firmware_volume ALL DEPENDS "${fw_volume}")
