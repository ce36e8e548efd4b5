# SPDX-License-Identifier: MIT
target_link_libraries(${TEST_TARGET} PRIVATE tolmo_signing)
