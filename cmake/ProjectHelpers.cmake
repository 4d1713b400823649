# Helpers shared by every folder of the project.

# Warnings on and fatal for the project's own code (never for third-party code).
function(ashveil_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endfunction()

# One GoogleTest executable per component:
#   ashveil_add_gtest(NAME test_name SOURCES a.cpp b.cpp LIBS lib1 lib2
#                     [ENVIRONMENT VAR=value ...] [LABELS ...] [TIMEOUT seconds])
# On win64 the test runs under wine64 through CMAKE_CROSSCOMPILING_EMULATOR.
function(ashveil_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  ashveil_warnings(${T_NAME})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set(props WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES ${props})
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Text describing how to run a program built by this project: the emulator
# prefix on win64, nothing natively. Tests that start other project programs
# (peer processes, the installer itself) pass this to their scripts.
function(ashveil_runner_list out)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(${out} "${CMAKE_CROSSCOMPILING_EMULATOR}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
