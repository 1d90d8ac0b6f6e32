# The host build's tests read and run the shipped images and the scenario
# assets made from them, so the host build builds them first: the firmware
# preset's tree (build/firmware, configured there once, then brought up to
# date at every build) and scripts/scenario-assets after it. Only where the
# tests look in that tree; FW_IMAGE_DIR elsewhere means images built apart.
option(FW_BUILD_IMAGES "Build the firmware preset's images before the tests that use them" ON)
set(FW_IMAGES_JOBS 4 CACHE STRING "Parallel jobs of the firmware build the host build runs")

set(fw_firmware_tree "${CMAKE_SOURCE_DIR}/build/firmware")
get_filename_component(fw_image_dir "${FW_IMAGE_DIR}" ABSOLUTE)
if(NOT FW_BUILD_IMAGES)
  return()
elseif(NOT fw_image_dir STREQUAL fw_firmware_tree)
  message(STATUS "Images from ${FW_IMAGE_DIR}: the host build leaves building them to you")
  return()
endif()

set(fw_image_files "${fw_firmware_tree}/PlatformDrivers.fv")
foreach(d IN LISTS FW_DRIVERS)
  list(APPEND fw_image_files "${fw_firmware_tree}/${d}.efi")
endforeach()
# Always run: the firmware build knows what is out of date; the images are
# byproducts, so what depends on them is rebuilt only when they change.
add_custom_target(firmware_images ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DJOBS=${FW_IMAGES_JOBS}
          -P "${CMAKE_SOURCE_DIR}/cmake/build-images.cmake"
  BYPRODUCTS ${fw_image_files}
  COMMENT "Firmware images (the firmware preset, in build/firmware)"
  USES_TERMINAL VERBATIM)

set(fw_assets "${CMAKE_SOURCE_DIR}/build/scenario-assets")
add_custom_command(OUTPUT "${fw_assets}/signed.efi" "${fw_assets}/unsigned.efi" "${fw_assets}/db.esl"
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/scenario-assets"
  DEPENDS ${fw_image_files} "${CMAKE_SOURCE_DIR}/scripts/scenario-assets"
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  COMMENT "Scenario assets (scripts/scenario-assets)" VERBATIM)
add_custom_target(scenario_assets ALL DEPENDS "${fw_assets}/signed.efi")
