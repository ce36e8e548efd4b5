target_link_libraries(${TEST_TARGET} PRIVATE tolmo_cmd_updater tolmo_cmd_updater_move)
add_dependencies(${TEST_TARGET} tolmo_invoke)
# extract_archive's tests use the ZIP fixtures and writer of tests/zip.
find_package(ZLIB REQUIRED)
target_link_libraries(${TEST_TARGET} PRIVATE tolmo_zip ZLIB::ZLIB)
target_include_directories(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR})
# The demo content host test starts tolmo-devserver through the shared helpers.
include(${CMAKE_SOURCE_DIR}/tests/support/support.cmake)
target_link_libraries(${TEST_TARGET} PRIVATE tolmo_test_support)
