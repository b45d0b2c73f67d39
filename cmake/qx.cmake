# Helpers that give every library, test and benchmark the same flags.
#
#   qx_library(NAME <target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   qx_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#   qx_executable(NAME <target> SOURCES ... [DEPS ...] [OUTPUT_NAME name])
#   qx_bench(NAME <target> SOURCES ... [DEPS ...])
# Include paths are rooted at the source tree: #include "platform/base/error.h".

# -Wno-restrict: g++ 12 reports false positives inside std::string at -O2 and above.
set(QX_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Wno-restrict)
if(QX_WERROR)
  list(APPEND QX_WARNINGS -Werror)
endif()

function(qx_apply_flags target)
  target_compile_options(${target} PRIVATE ${QX_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  if(QX_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  if(QX_FUZZ_COVERAGE)
    target_compile_options(${target} PRIVATE -fsanitize-coverage=trace-pc,trace-cmp)
  endif()
endfunction()

function(qx_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  qx_apply_flags(${A_NAME})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

function(qx_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  qx_apply_flags(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # Tests find the tree through QX_BUILD_DIR (environment) or the compile definitions.
  target_compile_definitions(${A_NAME} PRIVATE QX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             QX_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set(props TIMEOUT ${A_TIMEOUT} ENVIRONMENT "QX_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${A_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 30)
endfunction()

function(qx_executable)
  cmake_parse_arguments(A "" "NAME;OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  qx_apply_flags(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  if(A_OUTPUT_NAME)
    set_target_properties(${A_NAME} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

function(qx_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT QX_BENCH)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  qx_apply_flags(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# qx_fuzz(NAME <target> SOURCES ... [DEPS ...] [CORPUS dir ...])
# A fuzz target: SOURCES define LLVMFuzzerTestOneInput. It links our mutation driver
# (or libFuzzer when QX_LIBFUZZER is on) and lands in build/<preset>/fuzz/. CORPUS
# directories (relative to the calling directory) are its seeds and regression cases.
# ctest runs it as "fuzz.<target>" with label "fuzz": a replay of the corpus, plus
# QX_FUZZ_SMOKE_SECONDS of mutation in a sanitizer build (a fixed seed, so a run repeats).
function(qx_fuzz)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;CORPUS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  qx_apply_flags(${A_NAME})
  if(QX_LIBFUZZER)
    target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${A_NAME} PRIVATE tools_fuzz)
  endif()
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  target_compile_definitions(${A_NAME} PRIVATE QX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets ${A_NAME})
  set(dirs)
  foreach(d IN LISTS A_CORPUS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  # The runner behind `make fuzz` reads the corpus directories from here.
  list(JOIN dirs "\n" lines)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${A_NAME}.corpus "${lines}\n")
  set(findings ${CMAKE_BINARY_DIR}/fuzz/findings)
  file(MAKE_DIRECTORY ${findings})
  set(budget)
  if(QX_SANITIZE AND QX_FUZZ_SMOKE_SECONDS)
    set(budget -max_total_time=${QX_FUZZ_SMOKE_SECONDS} -seed=1)
  endif()
  add_test(NAME fuzz.${A_NAME}
           COMMAND ${A_NAME} ${budget} -timeout=20 -rss_limit_mb=3072 -artifact_prefix=${findings}/${A_NAME}- ${dirs})
  set_tests_properties(fuzz.${A_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
