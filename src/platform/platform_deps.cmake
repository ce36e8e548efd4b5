# SPDX-License-Identifier: MIT
# System libraries behind the platform seams: libcurl for HTTPS, libsecret
# for the Secret Service key chain.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(tolmo_platform PUBLIC PkgConfig::CURL)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(tolmo_platform PUBLIC PkgConfig::LIBSECRET)
