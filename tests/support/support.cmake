# SPDX-License-Identifier: MIT
# Helpers shared by test folders: helper processes, loopback HTTPS servers
# and a private key-chain session. Included from each folder's tests.cmake
# that needs them; the first include defines the library.
if(NOT TARGET tolmo_test_support)
  file(GLOB tolmo_test_support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  add_library(tolmo_test_support STATIC ${tolmo_test_support_sources})
  target_include_directories(tolmo_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tolmo_test_support PUBLIC tolmo_base GTest::gtest)
  target_compile_definitions(tolmo_test_support PRIVATE
    TOLMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TOLMO_BINARY_DIR="${CMAKE_BINARY_DIR}")
endif()
