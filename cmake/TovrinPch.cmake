# tovrin_library_pch(TARGET): the standard and fmt headers that a library's files nearly all
# include, compiled once for the library in unoptimised builds. Under the sanitizers with debug
# information they cost each file 2-3 s to parse, often half of it. Optimised builds parse them
# plainly (as the tests' GoogleTest header, see TovrinTesting.cmake), so a file that forgets an
# include still fails there.
function(tovrin_library_pch target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  target_precompile_headers(${target} PRIVATE
    <chrono> <expected> <filesystem> <functional> <future> <memory> <mutex> <optional> <string>
    <string_view> <thread> <variant> <vector> <fmt/format.h>)
  target_link_libraries(${target} PRIVATE fmt::fmt)  # for the header's own settings
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without it Clang stamps the header with its build time and ccache cannot reuse it.
    target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()
