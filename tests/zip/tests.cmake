# SPDX-License-Identifier: MIT
# The ZIP reader's tests. Fixtures are made at test time by
# tests/zip/make_fixtures.py (zip, 7zz, python3, zstd) into the build tree.
find_package(ZLIB REQUIRED)
target_link_libraries(${TEST_TARGET} PRIVATE tolmo_zip ZLIB::ZLIB)
target_include_directories(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR})
