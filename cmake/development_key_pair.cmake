# SPDX-License-Identifier: MIT
# tolmo_development_key_pair(DIR WHAT OUT_PUBKEY): a minisign key pair made
# once in DIR (development.pub, development.key) for what a development build
# signs itself (WHAT names it in messages); sets OUT_PUBKEY to the base64 of
# the public-key file, the form the launcher's key settings take.
function(tolmo_development_key_pair dir what out_pubkey)
  find_program(MINISIGN minisign)
  if(NOT MINISIGN)
    message(FATAL_ERROR "minisign not found: run tools/setup.sh (a development build signs its ${what})")
  endif()
  if(NOT EXISTS "${dir}/development.pub")
    file(MAKE_DIRECTORY "${dir}")
    execute_process(
      COMMAND ${MINISIGN} -G -W -p development.pub -s development.key
      WORKING_DIRECTORY "${dir}" OUTPUT_QUIET RESULT_VARIABLE made)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "minisign could not make the development key pair for the ${what}")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 "${dir}/development.pub"
    OUTPUT_VARIABLE pubkey RESULT_VARIABLE encoded)
  if(NOT encoded EQUAL 0)
    message(FATAL_ERROR "could not read the development key for the ${what}")
  endif()
  set(${out_pubkey} "${pubkey}" PARENT_SCOPE)
endfunction()
