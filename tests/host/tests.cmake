# SPDX-License-Identifier: MIT
target_link_libraries(${TEST_TARGET} PRIVATE tolmo_host PkgConfig::BROTLI)
include(${CMAKE_CURRENT_LIST_DIR}/../support/support.cmake)
target_link_libraries(${TEST_TARGET} PRIVATE tolmo_test_support)
target_include_directories(${TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
