# Build rules shared by every folder.

set(TAV_TEST_DIR ${CMAKE_BINARY_DIR}/tests)

# Test helpers run on the system's Python (scripts/deps.sh installs it), not on a
# per-user shim that may be slow to start or missing on the next machine.
find_program(TAV_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TAV_PYTHON3)
  find_program(TAV_PYTHON3 python3 REQUIRED)
endif()
get_filename_component(TAV_PYTHON3_DIR ${TAV_PYTHON3} DIRECTORY)

# Listing a test program's tests before the run must not fail on a busy machine: the default
# five seconds are too short when other builds load every core.
set(TAV_TEST_DISCOVERY_TIMEOUT 300)

# tav_version_note(<target>)
# The target's version record from the project version: an ELF note ".note.tav.version"
# (owner "TAV", type 1) holding the 52-byte fixed file information and one translation
# entry, read by CFileVersionInfo and by readelf -n.
function(tav_version_note target)
  set(i 0)
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(value "${PROJECT_VERSION_${part}}")
    if(value STREQUAL "")
      set(value 0)
    endif()
    if(value GREATER 65535)
      message(FATAL_ERROR "version part ${part} (${value}) does not fit 16 bits")
    endif()
    set(TAV_VERSION_${i} ${value})
    math(EXPR i "${i} + 1")
  endforeach()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    set(TAV_NOTE_TYPE 1)
  else()
    set(TAV_NOTE_TYPE 2)
  endif()
  set(TAV_NOTE_TARGET ${target})
  string(MAKE_C_IDENTIFIER ${target} TAV_NOTE_ID)
  set(source ${CMAKE_BINARY_DIR}/generated/version/${target}_version.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/TavVersionNote.cpp.in ${source} @ONLY)
  target_sources(${target} PRIVATE ${source})
endfunction()

# tav_unity_build(<target> [SKIP <source>...])
# Compiles the target's sources in batches, each batch one compiler run that parses the
# shared headers once. Sources that define the same file-local names as another stay out.
function(tav_unity_build target)
  cmake_parse_arguments(ARG "" "" "SKIP" ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(ARG_SKIP)
    set_source_files_properties(${ARG_SKIP} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# tav_engine_library(<name> SOURCES ... LIBS ...)
# One self-contained shared library that exports VelaMusicLibsFunc and nothing else.
# Its own dependencies are linked statically and bound inside it, so that several
# numbered copies loaded at once keep separate state and can be unloaded.
function(tav_engine_library name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(ARG_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR})
  endif()
  target_link_options(${name} PRIVATE
    -Wl,-Bsymbolic
    -Wl,--exclude-libs,ALL
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/engine.map)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  tav_version_note(${name})
endfunction()

# tav_test_pch()
# One precompiled header of GoogleTest and the standard library for every test program, built
# once (parsing them took a good part of each test source's compile time). It is compiled as
# position-independent code because the Qt test programs must be.
function(tav_test_pch)
  set(source ${CMAKE_BINARY_DIR}/generated/tav_test_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "")
  add_library(tav_test_pch OBJECT ${source})
  target_link_libraries(tav_test_pch PRIVATE GTest::gtest Threads::Threads)
  tav_test_compile_options(tav_test_pch)
  target_precompile_headers(tav_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdio> <cstring> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <set> <sstream> <string> <thread> <vector>)
endfunction()

# The test programs' own sources: -O1 (the libraries they check keep -O2) and PIC, the flags
# the shared precompiled header is built with.
function(tav_test_compile_options target)
  target_compile_options(${target} PRIVATE -fPIC $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endfunction()

# tav_test_program(<target>): what every GoogleTest program's sources are compiled with.
function(tav_test_program target)
  tav_test_compile_options(${target})
  if(TARGET tav_test_pch)
    target_precompile_headers(${target} REUSE_FROM tav_test_pch)
  endif()
endfunction()

# tav_test(<name> SOURCES ... LIBS ... [LABELS ...] [ENV ...])
# A GoogleTest program; each test case becomes a ctest entry.
function(tav_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TAV_TEST_DIR})
  tav_test_program(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # The environment goes through env(1) as the tests' launcher: gtest discovery flattens a
  # list-valued ENVIRONMENT property and would keep only its first entry.
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR "/usr/bin/env;PATH=${TAV_PYTHON3_DIR}:$ENV{PATH};${ARG_ENV}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${TAV_TEST_DISCOVERY_TIMEOUT}
    WORKING_DIRECTORY ${TAV_TEST_DIR}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()
