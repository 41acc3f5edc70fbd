# Compiler warnings: -Wall -Wextra everywhere, as errors only when TOVRIN_WERROR is on, and the
# few false positives of the compilers we build with switched off by name.
add_compile_options(-Wall -Wextra)
if(TOVRIN_WERROR)
  add_compile_options(-Werror)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports std::string concatenation inlined at -O2 as overlapping memcpy (GCC bugs
  # PR105329 and PR105651, fixed in GCC 13), so optimised builds fail on correct code.
  add_compile_options(-Wno-restrict)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang flags parts of the g++ 12 standard library as deprecated (std::stable_sort uses
  # std::get_temporary_buffer); the warnings are about the library, not this code.
  add_compile_options(-Wno-deprecated-declarations)
endif()
