# What a program that loads the system's C++ libraries exports: only the symbols the sanitizer
# runtimes must export (their interceptors and interfaces, exactly as the compiler driver
# lists them), nothing of this project's and no inline library code.
#
# A program exports every symbol that a shared library it links also names, so the system's
# libraries bind to the program's copy of inline standard-library code instead of their own:
# WebKit's JavaScriptCore releases its shared pointers through the program's
# std::_Sp_counted_base, which a sanitized build instruments, and UndefinedBehaviorSanitizer's
# vptr check then stops the program on an object that JavaScriptCore made. A version script
# makes everything else local.
#
#   tovrin_runtime_exports_only(TARGET)   the programs that link TARGET export only those

function(tovrin_runtime_exports_only target)
  set(map ${CMAKE_BINARY_DIR}/runtime-exports.map)
  get_property(written GLOBAL PROPERTY tovrin_runtime_exports_written)
  if(NOT written)
    get_directory_property(options LINK_OPTIONS)
    set(sanitizers "")
    foreach(option IN LISTS options)
      if(option MATCHES "^-fsanitize=")
        list(APPEND sanitizers ${option})
      endif()
    endforeach()
    set(exported "")
    if(sanitizers)
      # The driver names the runtimes' export lists in the link line it would run.
      execute_process(
        COMMAND ${CMAKE_CXX_COMPILER} "-###" ${sanitizers} -x c++ /dev/null
        OUTPUT_VARIABLE driver ERROR_VARIABLE driver RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "the compiler did not show its link line: ${driver}")
      endif()
      string(REGEX MATCHALL "--dynamic-list=[^\" ]+" lists "${driver}")
      foreach(list IN LISTS lists)
        string(REPLACE "--dynamic-list=" "" file "${list}")
        file(STRINGS ${file} lines)
        foreach(line IN LISTS lines)
          string(STRIP "${line}" line)
          if(NOT line MATCHES "^[{}]" AND NOT line STREQUAL "")
            string(APPEND exported "    ${line}\n")
          endif()
        endforeach()
      endforeach()
    endif()
    if(exported)
      set(text "{\n  global:\n${exported}  local: *;\n};\n")
    else()
      set(text "{\n  local: *;\n};\n")
    endif()
    # Rewritten only when it changes, so a new configure run relinks nothing.
    file(WRITE ${map}.new "${text}")
    file(COPY_FILE ${map}.new ${map} ONLY_IF_DIFFERENT)
    file(REMOVE ${map}.new)
    set_property(GLOBAL PROPERTY tovrin_runtime_exports_written TRUE)
  endif()
  target_link_options(${target} INTERFACE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_DEPENDS ${map})
endfunction()
