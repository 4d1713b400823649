# Runs in cpack before the Windows package is packed: signs Ashveil.exe and
# ShareletDll.dll with osslsigncode when a certificate is supplied.
#   ASHVEIL_SIGN_PKCS12         the PKCS#12 file (certificate and key)
#   ASHVEIL_SIGN_PASSWORD_FILE  a file holding its password (scripts/release
#                               makes one from ASHVEIL_SIGN_PASSWORD); read by
#                               osslsigncode itself, never on a command line
#   ASHVEIL_SIGN_TIMESTAMP      optional RFC 3161 timestamp server; without it
#                               the signature carries no timestamp
set(p12 "$ENV{ASHVEIL_SIGN_PKCS12}")
if(p12 STREQUAL "")
  message(STATUS "No code-signing certificate (ASHVEIL_SIGN_PKCS12): the programs are packed unsigned")
  return()
endif()
if(NOT EXISTS "${p12}")
  message(FATAL_ERROR "ASHVEIL_SIGN_PKCS12 names no file: ${p12}")
endif()
find_program(osslsigncode osslsigncode REQUIRED)
set(pass_args)
if(NOT "$ENV{ASHVEIL_SIGN_PASSWORD_FILE}" STREQUAL "")
  set(pass_args -readpass "$ENV{ASHVEIL_SIGN_PASSWORD_FILE}")
endif()
set(ts_args)
if(NOT "$ENV{ASHVEIL_SIGN_TIMESTAMP}" STREQUAL "")
  set(ts_args -ts "$ENV{ASHVEIL_SIGN_TIMESTAMP}")
endif()
file(GLOB_RECURSE targets "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/Ashveil.exe"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/ShareletDll.dll" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/Ashveil.exe"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/ShareletDll.dll")
list(REMOVE_DUPLICATES targets)
list(LENGTH targets count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected Ashveil.exe and ShareletDll.dll to sign, found: ${targets}")
endif()
foreach(file IN LISTS targets)
  execute_process(
    COMMAND ${osslsigncode} sign -pkcs12 "${p12}" ${pass_args} -h sha256 -n Ashveil ${ts_args}
            -in "${file}" -out "${file}.signed"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE "${file}.signed")
    message(FATAL_ERROR "signing ${file} failed: ${out}${err}")
  endif()
  file(RENAME "${file}.signed" "${file}")
  message(STATUS "Signed ${file}")
endforeach()
