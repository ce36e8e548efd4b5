target_link_libraries(${TEST_TARGET} PRIVATE tolmo_lib)
# The moved-bundle tests run a copy of tolmo-invoke from a bundle of their own
# against loopback services, with the self-update's bundle and archive fixture.
include(${CMAKE_SOURCE_DIR}/tests/support/support.cmake)
target_link_libraries(${TEST_TARGET} PRIVATE tolmo_test_support)
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/selfupdate/fixture.cpp)
target_include_directories(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/selfupdate)
add_dependencies(${TEST_TARGET} tolmo_invoke)
