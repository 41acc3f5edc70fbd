# Precompiled standard library headers for the clang builds (dev, tsan, fuzz). Parsing the
# standard headers is about a third of a typical unit's processor time at -O0; each product
# library reuses one header precompiled here, and the test executables get the same headers in
# their GoogleTest header (TovrinTesting.cmake). The release build (g++ at -O3, where
# optimisation dominates) and any other compiler include the headers plainly, so a missing
# include still fails there.
option(TOVRIN_PCH "Precompile the standard headers (clang builds)" ON)
set(TOVRIN_STD_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <expected> <filesystem>
    <functional> <future> <iostream> <map> <memory> <mutex> <optional> <set> <span> <sstream>
    <string> <string_view> <system_error> <thread> <unordered_map> <utility> <variant> <vector>)
set(TOVRIN_USE_STD_PCH FALSE)
if(TOVRIN_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TOVRIN_USE_STD_PCH TRUE)
  # clang refuses a precompiled header whose thread setting differs from the unit's; the
  # libraries that use threads pass -pthread, so every unit does.
  add_compile_options(-pthread)
  # A static library, so its code model (-fPIC) is the product libraries'.
  add_library(tovrin_std_pch STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/std_pch_owner.cpp)
  target_precompile_headers(tovrin_std_pch PRIVATE ${TOVRIN_STD_PCH_HEADERS})
  # Without it clang stamps the header with its build time and ccache cannot reuse it.
  target_compile_options(tovrin_std_pch PRIVATE -Xclang -fno-pch-timestamp)
endif()

# Gives every static library under `dir` that has C++ sources and no precompiled header of its
# own the standard one. Called once, after every folder is added.
function(tovrin_use_std_pch dir)
  if(NOT TOVRIN_USE_STD_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(type STREQUAL "STATIC_LIBRARY" AND sources AND NOT own AND NOT reused
       AND NOT target STREQUAL "tovrin_std_pch")
      target_precompile_headers(${target} REUSE_FROM tovrin_std_pch)
      target_compile_options(${target} PRIVATE -Winvalid-pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    tovrin_use_std_pch(${subdir})
  endforeach()
endfunction()
