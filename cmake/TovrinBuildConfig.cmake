# Build-time configuration: the trusted public keys and the built-in addresses, written into
# a generated header. When a key is not given, a development Ed25519 key pair is made in the
# build folder (never committed): the product trusts its public half, and tests and the
# reference server sign with its private half.

set(TOVRIN_BUILD_MANIFEST_KEY "" CACHE STRING "Trusted build-manifest public key (44 characters of base64)")
set(TOVRIN_LAUNCHER_UPDATE_KEY "" CACHE STRING "Trusted launcher-update public key (44 characters of base64)")

set(TOVRIN_API_URL "https://api.tovrin.com" CACHE STRING "Built-in base address of the server API")
set(TOVRIN_ISSUER_URL "https://id.tovrin.com" CACHE STRING "Built-in address of the identity provider")
set(TOVRIN_UPDATE_URL "https://launcher.tovrin.com/api/v1" CACHE STRING "Built-in base address of the launcher update service")
set(TOVRIN_WEBSITE_URL "https://tovrin.com" CACHE STRING "Built-in address of the launcher's website (the page's links)")
foreach(address TOVRIN_API_URL TOVRIN_ISSUER_URL TOVRIN_UPDATE_URL)
  if(NOT ${address} MATCHES "^https://[^\"\\]+$")
    message(FATAL_ERROR "${address} must be an https address")
  endif()
endforeach()
# The page builds links from the website's origin alone.
if(NOT TOVRIN_WEBSITE_URL MATCHES "^https://[^/\"\\]+$")
  message(FATAL_ERROR "TOVRIN_WEBSITE_URL must be https://host with no path")
endif()

find_program(TOVRIN_OPENSSL openssl REQUIRED)
set(TOVRIN_DEV_KEY_DIR ${CMAKE_BINARY_DIR}/dev-keys)

# tovrin_dev_key(NAME OUT_VAR): makes dev-keys/NAME.pem once and returns its public key in base64.
function(tovrin_dev_key name out_var)
  set(pem ${TOVRIN_DEV_KEY_DIR}/${name}.pem)
  if(NOT EXISTS ${pem})
    file(MAKE_DIRECTORY ${TOVRIN_DEV_KEY_DIR})
    execute_process(COMMAND ${TOVRIN_OPENSSL} genpkey -algorithm ed25519 -out ${pem}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not generate the development key ${pem}")
    endif()
    file(CHMOD ${pem} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  # The DER public key is a fixed 12-byte prefix followed by the 32 key bytes.
  execute_process(COMMAND ${TOVRIN_OPENSSL} pkey -in ${pem} -pubout -outform DER
                  COMMAND tail -c 32
                  COMMAND ${TOVRIN_OPENSSL} base64 -A
                  OUTPUT_VARIABLE pub RESULT_VARIABLE rc ERROR_QUIET)
  string(STRIP "${pub}" pub)
  string(LENGTH "${pub}" len)
  if(NOT rc EQUAL 0 OR NOT len EQUAL 44)
    message(FATAL_ERROR "could not read the public half of ${pem}")
  endif()
  file(WRITE ${TOVRIN_DEV_KEY_DIR}/${name}.pub "${pub}\n")
  set(${out_var} "${pub}" PARENT_SCOPE)
endfunction()

foreach(pair "BUILD_MANIFEST;build-manifest" "LAUNCHER_UPDATE;launcher-update")
  list(GET pair 0 var)
  list(GET pair 1 name)
  if(TOVRIN_${var}_KEY)
    string(LENGTH "${TOVRIN_${var}_KEY}" len)
    if(NOT len EQUAL 44)
      message(FATAL_ERROR "TOVRIN_${var}_KEY must be 44 characters of base64")
    endif()
    set(TOVRIN_EFFECTIVE_${var}_KEY "${TOVRIN_${var}_KEY}")
  else()
    tovrin_dev_key(${name} TOVRIN_EFFECTIVE_${var}_KEY)
  endif()
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/tovrin/build_config.h @ONLY)
add_library(tovrin_build_config INTERFACE)
target_include_directories(tovrin_build_config INTERFACE ${CMAKE_BINARY_DIR}/generated)
