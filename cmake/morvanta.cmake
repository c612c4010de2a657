# morvanta_library(NAME SRCS a.cpp b.cpp DEPS x y PRIVATE_DEPS z)
# Makes the static library morvanta_NAME with the alias morvanta::NAME.
function(morvanta_library NAME)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(morvanta_${NAME} STATIC ${ARG_SRCS})
  add_library(morvanta::${NAME} ALIAS morvanta_${NAME})
  target_include_directories(morvanta_${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(morvanta_${NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# The test programs share one precompiled header (GoogleTest, GoogleMock and the standard
# headers most tests use), made once by morvanta_test_pch and reused by every test target.
# Reuse needs the same compiler options in all of them; the definitions that differ between
# test targets (FMT_SHARED, NOMINMAX, ...) do not reach these headers, and both g++ and
# clang accept the header with them. ccache caches the compilations that use it only with
# the sloppiness scripts/build.sh sets (pch_defines,time_macros) and the options below.
option(MORVANTA_TEST_PCH "Precompile the headers shared by the test programs" ON)
if(MORVANTA_TEST_PCH)
  set(MORVANTA_TEST_PCH_HEADERS
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <vector>)
  set(MORVANTA_TEST_PCH_OPTIONS)
  if(CCACHE_PROGRAM)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # ccache reads the header's name from the preprocessed text.
      list(APPEND MORVANTA_TEST_PCH_OPTIONS -fpch-preprocess)
    elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # A header restored from the cache must not be refused for its build time.
      list(APPEND MORVANTA_TEST_PCH_OPTIONS -Xclang -fno-pch-timestamp)
    endif()
  endif()
endif()

# The test programs' own code is built with -Og: a test's body runs once, and GCC spends
# half of a test file's build time optimising GoogleTest's and GoogleMock's templates at
# -O2. The libraries under test keep the build's own optimisation.
set(MORVANTA_TEST_CXX_OPTIONS -Og)

# Makes the target that owns the test programs' precompiled header (once, on first use).
function(morvanta_test_pch_target)
  if(TARGET morvanta_test_pch)
    return()
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/morvanta_test_pch.cpp "// The test programs' precompiled header is made with this target.\n")
  add_library(morvanta_test_pch OBJECT ${PROJECT_BINARY_DIR}/morvanta_test_pch.cpp)
  target_link_libraries(morvanta_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_compile_options(morvanta_test_pch PRIVATE ${MORVANTA_TEST_CXX_OPTIONS} ${MORVANTA_TEST_PCH_OPTIONS})
  target_precompile_headers(morvanta_test_pch PRIVATE ${MORVANTA_TEST_PCH_HEADERS})
endfunction()

# morvanta_test(NAME SRCS ... DEPS ... LABELS unit|integration [slow])
# A GoogleTest binary in build/bin registered with ctest under the given labels.
function(morvanta_test NAME)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${NAME} ${ARG_SRCS})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${NAME} PRIVATE ${MORVANTA_TEST_CXX_OPTIONS})
  if(MORVANTA_TEST_PCH)
    morvanta_test_pch_target()
    target_compile_options(${NAME} PRIVATE ${MORVANTA_TEST_PCH_OPTIONS})
    target_precompile_headers(${NAME} REUSE_FROM morvanta_test_pch)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${NAME} COMMAND ${NAME})
  set_tests_properties(${NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "MORVANTA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;MORVANTA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt,
# so that modules can be added without touching a shared list.
function(morvanta_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
