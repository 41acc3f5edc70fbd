# Compiles through ccache when the machine has it and no launcher was given. The cache keys on
# paths relative to the source folder, so clean clones and worktrees share one cache.
#
# ccache refuses to cache a file built with a precompiled header (every test file) unless its
# sloppiness allows the header's defines and time macros; a launcher given as plain ccache gets
# that setting too.
set(TOVRIN_CCACHE_SLOPPINESS CCACHE_SLOPPINESS=pch_defines,time_macros)
find_program(TOVRIN_CCACHE ccache)
foreach(lang C CXX)
  if(NOT DEFINED CMAKE_${lang}_COMPILER_LAUNCHER)
    if(TOVRIN_CCACHE)
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${TOVRIN_CCACHE_SLOPPINESS}
          ${TOVRIN_CCACHE})
    endif()
  else()
    list(GET CMAKE_${lang}_COMPILER_LAUNCHER 0 launcher)
    cmake_path(GET launcher FILENAME launcher_name)
    if(launcher_name STREQUAL "ccache")
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          env ${TOVRIN_CCACHE_SLOPPINESS} ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endif()
endforeach()
