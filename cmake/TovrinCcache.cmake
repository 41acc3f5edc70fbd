# Compiles through ccache when the machine has it and no launcher was given. The cache keys on
# paths relative to the source folder, so clean clones and worktrees share one cache.
find_program(TOVRIN_CCACHE ccache)
if(TOVRIN_CCACHE)
  foreach(lang C CXX)
    if(NOT DEFINED CMAKE_${lang}_COMPILER_LAUNCHER)
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${TOVRIN_CCACHE})
    endif()
  endforeach()
endif()
