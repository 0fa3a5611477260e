# Shared compile settings and the helpers that declare the project's targets.

add_library(oska_settings INTERFACE)
target_compile_options(oska_settings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(OSKA_WERROR)
  target_compile_options(oska_settings INTERFACE -Werror)
endif()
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

# oska_library(NAME SOURCES ... DEPS ...): one static library per source folder; a folder of
# headers only (no SOURCES) is an interface library.
function(oska_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE oska_settings ${ARG_DEPS})
    return()
  endif()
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

# oska_handler(NAME [NAMESPACE ns] [HEADER file] SOURCES ... [DEPS ...]): the library of one
# handler folder, oska_event_NAME, and its row in the generated handler table. HEADER (NAME.h by
# default, in the calling folder) declares `oska::event::<ns>::kHandlerRow`; the namespace is
# NAME unless given.
function(oska_handler name)
  cmake_parse_arguments(ARG "" "NAMESPACE;HEADER" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE ${name})
  endif()
  if(NOT ARG_HEADER)
    set(ARG_HEADER ${name}.h)
  endif()
  set(target oska_event_${name})
  oska_library(${target} SOURCES ${ARG_SOURCES} DEPS oska_event oska_event_tools ${ARG_DEPS})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY OSKA_HANDLER_TARGETS ${target})
  set_property(GLOBAL APPEND PROPERTY OSKA_HANDLER_HEADERS ${folder}/${ARG_HEADER})
  set_property(GLOBAL APPEND PROPERTY OSKA_HANDLER_ROWS ${ARG_NAMESPACE}::kHandlerRow)
endfunction()

# oska_handler_table(TARGET TEMPLATE file SOURCES ...): the library holding the table of every
# row declared with oska_handler() before it, written from TEMPLATE at configure time.
function(oska_handler_table target)
  cmake_parse_arguments(ARG "" "TEMPLATE" "SOURCES" ${ARGN})
  get_property(targets GLOBAL PROPERTY OSKA_HANDLER_TARGETS)
  get_property(headers GLOBAL PROPERTY OSKA_HANDLER_HEADERS)
  get_property(rows GLOBAL PROPERTY OSKA_HANDLER_ROWS)
  list(LENGTH rows OSKA_HANDLER_COUNT)
  set(OSKA_HANDLER_INCLUDES "")
  foreach(header ${headers})
    string(APPEND OSKA_HANDLER_INCLUDES "#include \"${header}\"\n")
  endforeach()
  set(OSKA_HANDLER_ROWS "")
  foreach(row ${rows})
    string(APPEND OSKA_HANDLER_ROWS "    ${row},\n")
  endforeach()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/handler_table.cpp)
  configure_file(${ARG_TEMPLATE} ${generated} @ONLY)
  oska_library(${target} SOURCES ${ARG_SOURCES} ${generated} DEPS oska_event ${targets})
  set_property(GLOBAL PROPERTY OSKA_HANDLER_TABLE ${target})
endfunction()

# Fuzz targets (OSKA_FUZZ, clang only): the libraries a target reaches get coverage
# instrumentation without libFuzzer's main (-fsanitize=fuzzer-no-link), so the ordinary tests of
# the same tree still link and run; only the fuzz executables link libFuzzer.
if(OSKA_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "OSKA_FUZZ needs clang (libFuzzer); configure with CMAKE_CXX_COMPILER=clang++-16")
endif()
add_custom_target(fuzz_targets)

# oska_fuzz_instrument(LIB ...): coverage instrumentation for libraries the fuzz targets use.
function(oska_fuzz_instrument)
  foreach(lib ${ARGN})
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
endfunction()

# oska_fuzzer(NAME SOURCES ... DEPS ...): the libFuzzer binary fuzz_NAME in the calling folder,
# whose seed corpus is the folder's corpus/ directory.
function(oska_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target fuzz_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE oska_settings ${ARG_DEPS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${target})
endfunction()
