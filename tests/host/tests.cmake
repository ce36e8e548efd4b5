target_link_libraries(${TEST_TARGET} PRIVATE tolmo_host PkgConfig::BROTLI)
