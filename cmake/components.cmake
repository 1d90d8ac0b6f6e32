# Helpers shared by every component's CMakeLists.txt.
#
#   fw_library(NAME SOURCES... [DEPS lib...])
#     Code under lib/ or a driver folder: compiled into the images in the
#     firmware build and into a host static library otherwise.
#   fw_component(NAME [DEPS lib...]) and fw_unit(COMPONENT UNIT [NEEDS unit...])
#     A driver folder made of units, one a file: COMPONENT_UNIT is UNIT.cpp
#     with the component's libraries and the units it calls, and NAME links
#     every unit (what the image and the tests of the whole driver link).
#   fw_image(NAME ENTRY symbol LIBS lib...)
#     A shipped image (firmware build only): NAME.efi.
#   fw_testbed_library(NAME SOURCES... [DEPS lib...])
#     A part of the test bed (host build only).
#   fw_boot_sources(SOURCES...)
#     Sources of this folder that dxe-sim's boot runs through: -O2 in a Debug
#     build without sanitizers (FW_OPTIMISE_TOOLS), without the precompiled
#     header.
#   fw_test(NAME SOURCES... [LIBS lib...] [LABEL l] [PREFIX p] [TIMEOUT s, default 120 a case])
#     A GoogleTest suite (host build only), registered with CTest; a suite
#     labelled `runner` is left out where FW_RUNNER is off.

# Adds each listed folder, and each folder below it, that holds a CMakeLists.txt
# and was not added before (EXCLUDE_FROM_ALL: their targets are built only where
# another needs them).
function(fw_add_component_dirs)
  cmake_parse_arguments(A "EXCLUDE_FROM_ALL" "" "" ${ARGN})
  set(exclude)
  if(A_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  foreach(top IN LISTS A_UNPARSED_ARGUMENTS)
    if(NOT EXISTS "${CMAKE_SOURCE_DIR}/${top}")
      continue()
    endif()
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${top}/CMakeLists.txt")
    list(SORT lists)
    foreach(l IN LISTS lists)
      get_filename_component(d "${l}" DIRECTORY)
      get_property(added GLOBAL PROPERTY FW_ADDED_DIRS)
      if("${d}" IN_LIST added)
        continue()
      endif()
      set_property(GLOBAL APPEND PROPERTY FW_ADDED_DIRS "${d}")
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${d}")
      add_subdirectory("${d}" "${CMAKE_BINARY_DIR}/${rel}" ${exclude})
    endforeach()
  endforeach()
endfunction()

# Sets the precompiled header of target OWNER on every other compiled target
# defined in the given folders and those below them.
function(fw_reuse_prebuilt_headers owner)
  foreach(top IN LISTS ARGN)
    get_property(dirs GLOBAL PROPERTY FW_ADDED_DIRS)
    list(FILTER dirs INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${top}(/|$)")
    foreach(d IN LISTS dirs)
      get_property(targets DIRECTORY "${d}" PROPERTY BUILDSYSTEM_TARGETS)
      foreach(t IN LISTS targets)
        get_target_property(type ${t} TYPE)
        if(NOT t STREQUAL owner AND type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
          target_precompile_headers(${t} REUSE_FROM ${owner})
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

set(FW_HOST_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

function(fw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(srcs ${A_UNPARSED_ARGUMENTS} ${A_SOURCES})
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  if(NOT FW_FIRMWARE)
    target_compile_options(${name} PRIVATE ${FW_HOST_WARNINGS})
  endif()
endfunction()

# A part of the test bed (host build only): a static library of the given
# sources, linking the parts it uses, on the bed's precompiled header.
function(fw_testbed_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_library(${name} STATIC ${A_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
  target_compile_options(${name} PRIVATE ${FW_HOST_WARNINGS})
  target_precompile_headers(${name} REUSE_FROM testbed_prebuilt_headers)
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# A component library made of every .cpp in the calling folder (an INTERFACE
# target while the folder has none yet), so parallel work adds files only.
function(fw_library_glob name)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(x IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs "${CMAKE_CURRENT_SOURCE_DIR}/${x}")
  endforeach()
  if(srcs)
    fw_library(${name} ${srcs} DEPS ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
    if(A_DEPS)
      target_link_libraries(${name} INTERFACE ${A_DEPS})
    endif()
  endif()
endfunction()

# A driver folder whose files are declared one by one as units (fw_unit), so
# that a test links the unit it tests and what that calls, not the whole
# driver. Configuring fails on a .cpp of the folder that no unit names: a
# file left out would otherwise be missing from the image only at its link.
function(fw_component name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
  set_property(GLOBAL PROPERTY FW_COMPONENT_DEPS_${name} ${A_DEPS})
  # A deferred call reads its arguments when it runs: write them in now.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL fw_check_units [[${name}]] [[${CMAKE_CURRENT_SOURCE_DIR}]])")
endfunction()

# Unit UNIT of a component: a library COMPONENT_UNIT of UNIT.cpp, linking the
# component's libraries and the units named in NEEDS (a unit may need one that
# needs it back: static libraries may form a cycle).
function(fw_unit component unit)
  cmake_parse_arguments(A "" "" "NEEDS" ${ARGN})
  get_property(deps GLOBAL PROPERTY FW_COMPONENT_DEPS_${component})
  list(TRANSFORM A_NEEDS PREPEND "${component}_")
  fw_library(${component}_${unit} ${unit}.cpp DEPS ${deps} ${A_NEEDS})
  target_link_libraries(${component} INTERFACE ${component}_${unit})
  set_property(GLOBAL APPEND PROPERTY FW_COMPONENT_UNITS_${component} ${unit})
endfunction()

function(fw_check_units component dir)
  file(GLOB srcs RELATIVE "${dir}" CONFIGURE_DEPENDS "${dir}/*.cpp")
  get_property(units GLOBAL PROPERTY FW_COMPONENT_UNITS_${component})
  foreach(src IN LISTS srcs)
    get_filename_component(stem "${src}" NAME_WE)
    if(NOT stem IN_LIST units)
      message(FATAL_ERROR "${dir}/${src} is no unit of ${component}: declare it with fw_unit(${component} ${stem} ...)")
    endif()
  endforeach()
endfunction()

# One GoogleTest executable per *_test.cpp in the calling folder (but those
# named in EXCLUDE), each linking the given libraries and the test bed.
function(fw_tests_glob)
  cmake_parse_arguments(A "" "LABEL" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(x IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs "${CMAKE_CURRENT_SOURCE_DIR}/${x}")
  endforeach()
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(src IN LISTS srcs)
    get_filename_component(stem "${src}" NAME_WE)
    fw_test(${prefix}_${stem} ${src} LIBS ${A_LIBS} LABEL ${A_LABEL})
  endforeach()
endfunction()

function(fw_image name)
  cmake_parse_arguments(A "" "ENTRY" "LIBS" ${ARGN})
  if(NOT "${name}" IN_LIST FW_DRIVERS)
    message(FATAL_ERROR "image ${name} is not declared in cmake/drivers.cmake")
  endif()
  if(NOT FW_FIRMWARE)
    return()
  endif()
  add_executable(${name} "${CMAKE_SOURCE_DIR}/lib/rt/rt.cpp")
  set_source_files_properties("${CMAKE_SOURCE_DIR}/lib/rt/rt.cpp" TARGET_DIRECTORY ${name}
                              PROPERTIES COMPILE_OPTIONS "-fno-builtin")
  target_link_libraries(${name} PRIVATE ${A_LIBS} fw_hw_x64)
  target_link_options(${name} PRIVATE "/entry:${A_ENTRY}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}" SUFFIX ".efi")
  # Flash space is the budget that matters: say the size at every link.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${name}> -P "${CMAKE_SOURCE_DIR}/cmake/print-size.cmake"
    VERBATIM)
endfunction()

function(fw_test name)
  cmake_parse_arguments(A "" "LABEL;PREFIX;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(FW_FIRMWARE OR (A_LABEL STREQUAL "runner" AND NOT FW_RUNNER))
    return()
  endif()
  set(srcs ${A_UNPARSED_ARGUMENTS} ${A_SOURCES})
  # Every test program fails a test that breaks a priority-level rule unnamed
  # (the rule's hook is compiled once, in tests/support).
  add_executable(${name} ${srcs} $<TARGET_OBJECTS:test_tpl_rules>)
  target_link_libraries(${name} PRIVATE ${A_LIBS} test_support testbed GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${FW_HOST_WARNINGS})
  target_precompile_headers(${name} REUSE_FROM test_prebuilt_headers)
  target_compile_definitions(${name} PRIVATE FW_IMAGE_DIR="${FW_IMAGE_DIR}"
                                              FW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Every case has a time limit, so a hang (a mailbox that never answers)
  # fails that case in minutes; the slowest case takes a few seconds.
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
  gtest_discover_tests(${name} TEST_PREFIX "${A_PREFIX}" DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

#   fw_fuzz(NAME SOURCE [LIBS lib...])
#     A libFuzzer target (fuzz preset); its seeds live in fuzz/corpus/NAME/.
#     In the test builds the same source replays that corpus as a test
#     (label fuzz), so every committed seed is a regression test.
function(fw_fuzz name src)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  if(NOT FW_FUZZ)
    # The replay driver is one unit, compiled once for every target.
    if(NOT TARGET fuzz_replay_main)
      add_library(fuzz_replay_main OBJECT "${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp")
      target_precompile_headers(fuzz_replay_main REUSE_FROM test_prebuilt_headers)
    endif()
    add_executable(${name}_replay ${src} $<TARGET_OBJECTS:fuzz_replay_main>)
    target_precompile_headers(${name}_replay REUSE_FROM test_prebuilt_headers)
    target_link_libraries(${name}_replay PRIVATE ${A_LIBS} test_module_state testbed)
    add_test(NAME fuzz_replay/${name} COMMAND ${name}_replay "${CMAKE_SOURCE_DIR}/fuzz/corpus/${name}")
    set_tests_properties(fuzz_replay/${name} PROPERTIES LABELS fuzz TIMEOUT 300)
    return()
  endif()
  add_executable(${name}_fuzz ${src})
  target_precompile_headers(${name}_fuzz REUSE_FROM test_prebuilt_headers)
  target_link_libraries(${name}_fuzz PRIVATE ${A_LIBS} test_module_state testbed)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY FW_FUZZ_TARGETS ${name})
endfunction()

# At -O0 the STL and JSON code of the boot's sources (scenario reading, the
# report, the volume's dispatch, the image loader and its fault emulation)
# made scripts/main's boot cost half as much again as with them optimised.
# They keep their debug information; the tests link them as they are. The
# sanitizer builds run no boot and keep -O0: quicker to build, and exact in
# what they report.
function(fw_boot_sources)
  if(FW_OPTIMISE_TOOLS AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    # A precompiled header made at -O0 cannot serve a unit built at -O2.
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:Debug>:-O2>"
                                                   SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()
