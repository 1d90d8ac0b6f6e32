# Builds the firmware preset's tree for the host build (cmake/images.cmake):
# configures it where it has no cache yet, as `cmake --preset firmware` does,
# then builds it. Usage: cmake -DSOURCE_DIR=... -DJOBS=n -P build-images.cmake
if(NOT EXISTS "${SOURCE_DIR}/build/firmware/CMakeCache.txt")
  execute_process(COMMAND ${CMAKE_COMMAND} --preset firmware WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the firmware preset did not configure (cmake --preset firmware)")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build --preset firmware -j ${JOBS} WORKING_DIRECTORY "${SOURCE_DIR}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the firmware build failed (cmake --build --preset firmware)")
endif()
