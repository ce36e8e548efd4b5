# SPDX-License-Identifier: MIT
# extract_archive reads game archives through our ZIP reader.
target_link_libraries(tolmo_cmd_updater PUBLIC tolmo_zip)
# The catalogue's signature is checked with the self-update's minisign code;
# archive digests come from OpenSSL's SHA-256, which uses the processor's
# SHA instructions where it has them.
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
target_link_libraries(tolmo_cmd_updater PUBLIC tolmo_selfupdate PRIVATE PkgConfig::LIBCRYPTO)
