# Links with lld when the machine has one that suits the compiler. The debug test executables
# carry hundreds of megabytes of debug information, which GNU ld links in about four times lld's
# processor time; on a two-core machine that is minutes of every clean build. TOVRIN_LINKER=""
# keeps the toolchain's own linker.
# clang takes only the lld of its own release (next to it, e.g. /usr/lib/llvm-19/bin): an older
# lld can refuse what a newer clang writes. g++ takes the one on the PATH.
include(CheckLinkerFlag)
set(TOVRIN_LINKER "lld" CACHE STRING "Linker given to -fuse-ld; empty for the toolchain's own")
if(TOVRIN_LINKER)
  set(tovrin_linker_usable FALSE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(tovrin_linker_usable TRUE)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    get_filename_component(tovrin_compiler_real "${CMAKE_CXX_COMPILER}" REALPATH)
    get_filename_component(tovrin_compiler_dir "${tovrin_compiler_real}" DIRECTORY)
    if(EXISTS "${tovrin_compiler_dir}/ld.${TOVRIN_LINKER}")
      set(tovrin_linker_usable TRUE)
    endif()
  endif()
  if(tovrin_linker_usable)
    check_linker_flag(CXX "-fuse-ld=${TOVRIN_LINKER}" TOVRIN_HAVE_LINKER_${TOVRIN_LINKER})
    if(TOVRIN_HAVE_LINKER_${TOVRIN_LINKER})
      add_link_options("-fuse-ld=${TOVRIN_LINKER}")
    endif()
  endif()
endif()
