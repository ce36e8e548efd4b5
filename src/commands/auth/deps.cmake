# SPDX-License-Identifier: MIT
target_link_libraries(tolmo_cmd_auth PUBLIC tolmo_bridge tolmo_platform)
