# SPDX-License-Identifier: MIT
include(${CMAKE_CURRENT_LIST_DIR}/../../support/support.cmake)
target_link_libraries(${TEST_TARGET} PRIVATE tolmo_cmd_launcher tolmo_test_support)
# The end-to-end test runs launch_game through tolmo-invoke.
add_dependencies(${TEST_TARGET} tolmo_invoke)
