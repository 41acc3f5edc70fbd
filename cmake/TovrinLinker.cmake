# Links with lld when the machine has it. The debug test executables carry hundreds of megabytes
# of debug information, which GNU ld links in about four times lld's processor time; on a
# two-core machine that is minutes of every clean build. TOVRIN_LINKER="" keeps the toolchain's
# own linker. Only the GNU compiler is switched: the fuzz tree's clang is newer than the lld
# the distribution pairs with g++.
include(CheckLinkerFlag)
set(TOVRIN_LINKER "lld" CACHE STRING "Linker given to -fuse-ld; empty for the toolchain's own")
if(TOVRIN_LINKER AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  check_linker_flag(CXX "-fuse-ld=${TOVRIN_LINKER}" TOVRIN_HAVE_LINKER_${TOVRIN_LINKER})
  if(TOVRIN_HAVE_LINKER_${TOVRIN_LINKER})
    add_link_options("-fuse-ld=${TOVRIN_LINKER}")
  endif()
endif()
