# SPDX-License-Identifier: MIT
target_link_libraries(tolmo_cmd_launcher PUBLIC tolmo_cmd_auth tolmo_cmd_updater tolmo_platform)
