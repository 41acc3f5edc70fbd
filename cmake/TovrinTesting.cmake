# Test helpers: GoogleTest executables registered with CTest, and libFuzzer targets.
include(CTest)
if(NOT TOVRIN_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# tovrin_test(NAME SOURCES ... LIBS ... [LABELS ...]): one GoogleTest executable, its cases
# discovered by CTest. Suites labelled "concurrency" also run under ThreadSanitizer.
function(tovrin_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TOVRIN_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TOVRIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TOVRIN_BINARY_DIR=${CMAKE_BINARY_DIR}"
               LABELS "${T_LABELS}")
endfunction()

# tovrin_fuzz_target(NAME SOURCES ... LIBS ...): a libFuzzer executable, built only with TOVRIN_FUZZ.
function(tovrin_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TOVRIN_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
