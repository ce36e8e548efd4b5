# SPDX-License-Identifier: MIT
# The self-update public key as a build setting. A development build that is
# given none makes its own minisign key pair once, kept in the build
# directory, so the demo update host can publish signed builds. A release
# build takes the publisher's public key from config/update-key.pub unless one
# is given, and refuses to configure without a key: a launcher built without
# one could never take an update.
set(TOLMO_UPDATE_KEY_DIR "${CMAKE_BINARY_DIR}/update-key")
set(TOLMO_UPDATE_SIGNING_KEY "" CACHE FILEPATH
  "minisign secret key that signs the update bundle (development builds make their own)")

set(TOLMO_RELEASE_KEY_FILE "${CMAKE_SOURCE_DIR}/config/update-key.pub")
if(TOLMO_UPDATE_PUBKEY STREQUAL "" AND NOT TOLMO_DEVELOPMENT AND EXISTS "${TOLMO_RELEASE_KEY_FILE}")
  execute_process(COMMAND base64 -w0 "${TOLMO_RELEASE_KEY_FILE}"
    OUTPUT_VARIABLE TOLMO_UPDATE_PUBKEY RESULT_VARIABLE encoded)
  if(NOT encoded EQUAL 0)
    message(FATAL_ERROR "could not read ${TOLMO_RELEASE_KEY_FILE}")
  endif()
endif()

if(TOLMO_UPDATE_PUBKEY STREQUAL "")
  if(NOT TOLMO_DEVELOPMENT)
    message(FATAL_ERROR
      "TOLMO_UPDATE_PUBKEY is empty. A release build needs the release's minisign public key, "
      "as base64 of the whole public-key file: -DTOLMO_UPDATE_PUBKEY=$(base64 -w0 release.pub)")
  endif()
  tolmo_development_key_pair("${TOLMO_UPDATE_KEY_DIR}" "demo updates" TOLMO_UPDATE_PUBKEY)
  if(TOLMO_UPDATE_SIGNING_KEY STREQUAL "")
    set(TOLMO_UPDATE_SIGNING_KEY "${TOLMO_UPDATE_KEY_DIR}/development.key")
  endif()
endif()
