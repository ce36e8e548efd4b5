# SPDX-License-Identifier: MIT
# The key the version catalogue must be signed with, as a build setting
# (TOLMO_CONTENT_PUBKEY, base64 of a minisign .pub file). A release build
# without one reads the catalogue unsigned, as content hosts that publish no
# signature need. A development build given none makes its own key pair
# once, kept in the build directory (content-key/), with which the demo
# content host signs its catalogue.
set(TOLMO_CONTENT_KEY_DIR "${CMAKE_BINARY_DIR}/content-key")
if(TOLMO_CONTENT_PUBKEY STREQUAL "" AND TOLMO_DEVELOPMENT)
  tolmo_development_key_pair("${TOLMO_CONTENT_KEY_DIR}" "demo catalogue" TOLMO_CONTENT_PUBKEY)
endif()
