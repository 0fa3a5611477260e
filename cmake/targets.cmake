# Shared compile settings and the helpers that declare the project's targets.

add_library(oska_settings INTERFACE)
target_compile_options(oska_settings INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(oska_settings INTERFACE -Wthread-safety)
endif()
if(OSKA_SANITIZE)
  target_compile_options(oska_settings INTERFACE -fsanitize=${OSKA_SANITIZE} -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=undefined)
  target_link_options(oska_settings INTERFACE -fsanitize=${OSKA_SANITIZE})
endif()
# Call sites in log lines read "oska-agent/src/...", independent of where the tree is checked out.
target_compile_options(oska_settings INTERFACE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}=oska-agent)

# oska_library(NAME SOURCES ... DEPS ...): one static library per source folder.
function(oska_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC oska_settings ${ARG_DEPS})
endfunction()

# oska_test(NAME SOURCES ... DEPS ... [LABEL unit|integration] [TIMEOUT s]): a GoogleTest binary.
# Unit tests are collected into the `unit_tests` target, which the sanitizer pass builds.
add_custom_target(unit_tests)
function(oska_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE oska_settings ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABEL STREQUAL "unit")
    add_dependencies(unit_tests ${name})
  endif()
endfunction()
