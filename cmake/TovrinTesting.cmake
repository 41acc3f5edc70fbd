# Test helpers: GoogleTest executables registered with CTest, and libFuzzer targets.
include(CTest)
if(NOT TOVRIN_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# tovrin_test(NAME SOURCES ... LIBS ... [LABELS ...] [COSTS CASE=SECONDS ...]): one GoogleTest
# executable, its cases discovered by CTest. COSTS names the slow cases with their rough time on
# two cores, so that a run without CTest's record of past times starts them first instead of
# leaving one to stretch the end of the run; tests added with add_test set their COST
# themselves. Suites labelled "concurrency" also run under ThreadSanitizer. None is
# built without BUILD_TESTING: the release preset builds the launcher, its tools and the
# benchmarks, and the tests run in the sanitizer builds (the executable is still declared, outside
# the default build, so a folder's settings for it hold either way).
function(tovrin_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;COSTS" ${ARGN})
  if(TOVRIN_FUZZ)
    return()
  endif()
  if(NOT BUILD_TESTING)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(TARGET tovrin_test_pch)
    # A precompiled header that does not fit is an error, not a silent slow build.
    target_precompile_headers(${name} REUSE_FROM tovrin_test_pch)
    target_compile_options(${name} PRIVATE -Winvalid-pch)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  # A single case that runs five minutes is hung: fail it instead of holding the run. A case
  # that skips (GTEST_SKIP, a fixture it can't start) is reported skipped, not passed: GoogleTest
  # marks it "[  SKIPPED ]" and prints that marker for nothing else (a run with none skipped has
  # no such summary line); a case that failed before it skipped is marked failed.
  # gtest_discover_tests splits list values of its PROPERTIES (the environment's two entries),
  # which shifts every property after them; so the properties are set by a file CTest reads
  # after the discovered list.
  set(TOVRIN_TEST_ENVIRONMENT "TOVRIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TOVRIN_BINARY_DIR=${CMAKE_BINARY_DIR}")
  set(costs "")
  foreach(entry ${T_COSTS})
    if(NOT entry MATCHES "^([^=]+)=([0-9]+)$")
      message(FATAL_ERROR "tovrin_test(${name}): COSTS takes CASE=SECONDS, not ${entry}")
    endif()
    string(APPEND costs "  tovrin_case_cost(${CMAKE_MATCH_1} ${CMAKE_MATCH_2})\n")
  endforeach()
  set(properties ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(CONFIGURE OUTPUT ${properties} CONTENT [[
if(DEFINED @name@_TESTS)
  set_tests_properties(${@name@_TESTS} PROPERTIES
    ENVIRONMENT "@TOVRIN_TEST_ENVIRONMENT@" LABELS "@T_LABELS@" TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  macro(tovrin_case_cost case seconds)
    # CTest reads this file without the project's policies: no IN_LIST here.
    list(FIND @name@_TESTS "${case}" found)
    if(found EQUAL -1)
      message(WARNING "@name@ has no case ${case} to give a cost")
    else()
      set_tests_properties(${case} PROPERTIES COST ${seconds})
    endif()
  endmacro()
@costs@endif()
]] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()

# tovrin_test_executable(NAME SOURCE...): a program only the tests run (a probe, a crash driver,
# a test that needs its own wrapper); like the tovrin_test executables, it is outside the
# default build without BUILD_TESTING, so the release preset builds only what ships and the
# benchmarks.
function(tovrin_test_executable name)
  if(BUILD_TESTING)
    add_executable(${name} ${ARGN})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
  endif()
endfunction()

# tovrin_refserver_test_missing(NAME WHY): the test NAME needs the reference server and cannot
# be registered here (WHY: node, or a program its driver uses, was not found). Where the
# environment variable CI is set (not empty) at configure time, NAME is registered as a test
# that fails saying WHY, so a check cannot pass without it; elsewhere configuring warns and NAME
# is left out.
function(tovrin_refserver_test_missing name why)
  if(NOT BUILD_TESTING OR TOVRIN_FUZZ)
    return()
  endif()
  if("$ENV{CI}" STREQUAL "")
    message(WARNING "${why}: the test ${name} is not registered")
    return()
  endif()
  add_test(NAME ${name}
    COMMAND sh -c "echo \"CI is set, so this test may not skip: $1\" >&2; exit 1" sh "${why}")
endfunction()

# Builds only the suites labelled "concurrency", which is all the ThreadSanitizer build runs.
if(NOT TOVRIN_FUZZ)
  add_custom_target(concurrency_tests)
endif()

# GoogleTest's header costs every test file about 3 s and 45 MB to parse under the sanitizers;
# it is compiled once here and every test executable reuses it. The owner is an executable so
# that its code model (-fPIE) matches the tests'; GCC refuses a header precompiled otherwise.
# Only unoptimised builds use it: with GCC 12 at -O3 the precompiled header brings false
# -Warray-bounds and -Wstringop-overflow reports that the same header included plainly does not.
if(NOT TOVRIN_FUZZ AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_executable(tovrin_test_pch EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/test_pch_main.cpp)
  target_link_libraries(tovrin_test_pch PRIVATE GTest::gmock GTest::gtest_main)
  target_precompile_headers(tovrin_test_pch PRIVATE <gtest/gtest.h>)
  if(TOVRIN_USE_STD_PCH)
    target_precompile_headers(tovrin_test_pch PRIVATE ${TOVRIN_STD_PCH_HEADERS})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without it Clang stamps the header with its build time and ccache cannot reuse it.
    target_compile_options(tovrin_test_pch PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endif()

# tovrin_fuzz_target(NAME SOURCES ... LIBS ... [SEEDS ...]): a libFuzzer executable, built only
# with TOVRIN_FUZZ. SEEDS are folders of inputs, single input files and golden .cases files whose
# inputs scripts/fuzz starts the target from; they are listed in NAME.seeds beside the target.
function(tovrin_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;SEEDS" ${ARGN})
  if(NOT TOVRIN_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})
  set(seeds "")
  foreach(seed ${F_SEEDS})
    cmake_path(ABSOLUTE_PATH seed BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${seed})
      message(FATAL_ERROR "fuzz target ${name}: the seed ${seed} does not exist")
    endif()
    string(APPEND seeds "${seed}\n")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.seeds "${seeds}")
endfunction()

# Builds every fuzz target and only what they link.
if(TOVRIN_FUZZ)
  add_custom_target(fuzz_targets)
endif()
