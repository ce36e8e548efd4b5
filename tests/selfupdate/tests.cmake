# SPDX-License-Identifier: MIT
target_link_libraries(${TEST_TARGET} PRIVATE tolmo_selfupdate)
add_dependencies(${TEST_TARGET} tolmo_invoke)
include(${CMAKE_SOURCE_DIR}/tests/support/support.cmake)
target_link_libraries(${TEST_TARGET} PRIVATE tolmo_test_support)
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fixture.cpp)
