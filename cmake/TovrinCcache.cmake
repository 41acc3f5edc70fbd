# Compiles through ccache when the machine has it and no launcher was given. The cache keys on
# paths relative to the source folder, so clean clones and worktrees share one cache; the
# sloppiness lets it cache the files compiled with the tests' precompiled header.
find_program(TOVRIN_CCACHE ccache)
if(TOVRIN_CCACHE)
  foreach(lang C CXX)
    if(NOT DEFINED CMAKE_${lang}_COMPILER_LAUNCHER)
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
          CCACHE_SLOPPINESS=pch_defines,time_macros ${TOVRIN_CCACHE})
    endif()
  endforeach()
endif()
