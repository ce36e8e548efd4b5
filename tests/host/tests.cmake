# SPDX-License-Identifier: MIT
target_link_libraries(${TEST_TARGET} PRIVATE tolmo_host PkgConfig::BROTLI)
include(${CMAKE_CURRENT_LIST_DIR}/../support/support.cmake)
target_link_libraries(${TEST_TARGET} PRIVATE tolmo_test_support)
target_include_directories(${TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# Real pictures for the fitting tests: written with GdkPixbuf and libwebp.
pkg_check_modules(TEST_PICTURES REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0 libwebp libwebpmux)
target_link_libraries(${TEST_TARGET} PRIVATE PkgConfig::TEST_PICTURES)
