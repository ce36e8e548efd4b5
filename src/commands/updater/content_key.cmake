# SPDX-License-Identifier: MIT
# The key the version catalogue must be signed with, as a build setting
# (TOLMO_CONTENT_PUBKEY, base64 of a minisign .pub file). A release build
# without one reads the catalogue unsigned, as content hosts that publish no
# signature need. A development build given none makes its own key pair
# once, kept in the build directory (content-key/), with which the demo
# content host signs its catalogue.
set(TOLMO_CONTENT_KEY_DIR "${CMAKE_BINARY_DIR}/content-key")
if(TOLMO_CONTENT_PUBKEY STREQUAL "" AND TOLMO_DEVELOPMENT)
  find_program(MINISIGN minisign)
  if(NOT MINISIGN)
    message(FATAL_ERROR "minisign not found: run tools/setup.sh (a development build signs its demo catalogue)")
  endif()
  if(NOT EXISTS "${TOLMO_CONTENT_KEY_DIR}/development.pub")
    file(MAKE_DIRECTORY "${TOLMO_CONTENT_KEY_DIR}")
    execute_process(
      COMMAND ${MINISIGN} -G -W -p development.pub -s development.key
      WORKING_DIRECTORY "${TOLMO_CONTENT_KEY_DIR}" OUTPUT_QUIET RESULT_VARIABLE made)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "minisign could not make the development content key pair")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 "${TOLMO_CONTENT_KEY_DIR}/development.pub"
    OUTPUT_VARIABLE TOLMO_CONTENT_PUBKEY RESULT_VARIABLE encoded)
  if(NOT encoded EQUAL 0)
    message(FATAL_ERROR "could not read the development content key")
  endif()
endif()
