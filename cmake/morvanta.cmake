# morvanta_library(NAME SRCS a.cpp b.cpp DEPS x y PRIVATE_DEPS z)
# Makes the static library morvanta_NAME with the alias morvanta::NAME.
function(morvanta_library NAME)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(morvanta_${NAME} STATIC ${ARG_SRCS})
  add_library(morvanta::${NAME} ALIAS morvanta_${NAME})
  target_include_directories(morvanta_${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(morvanta_${NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# morvanta_test(NAME SRCS ... DEPS ... LABELS unit|integration [slow])
# A GoogleTest binary in build/bin registered with ctest under the given labels.
function(morvanta_test NAME)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${NAME} ${ARG_SRCS})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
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
