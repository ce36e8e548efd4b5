target_link_libraries(${TEST_TARGET} PRIVATE tolmo_cmd_updater)
add_dependencies(${TEST_TARGET} tolmo_invoke)
# The demo content host test starts tolmo-devserver through the shared helpers.
include(${CMAKE_SOURCE_DIR}/tests/support/support.cmake)
target_link_libraries(${TEST_TARGET} PRIVATE tolmo_test_support)
