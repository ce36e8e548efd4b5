# SPDX-License-Identifier: MIT
# extract_archive reads game archives through our ZIP reader.
target_link_libraries(tolmo_cmd_updater PUBLIC tolmo_zip)
# The catalogue's signature and the archives' digests are checked with
# src/signing, which the self-update shares.
target_link_libraries(tolmo_cmd_updater PUBLIC tolmo_signing)
