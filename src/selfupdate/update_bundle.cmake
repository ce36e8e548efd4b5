# SPDX-License-Identifier: MIT
# Two uses of one archive form (make_update_bundle.cmake):
# - tolmo_package packs this build's bundle as
#   ${build}/package/Tolmo-Launcher-VERSION-PLATFORM.tar.gz, the archive a
#   player installs first (tools/install-user.sh) and the self-update
#   installs later; given a signing key (TOLMO_UPDATE_SIGNING_KEY, a build
#   setting or the environment's), also its signature and update.json.
#   `make package` runs it on the release build and copies the files to dist/.
# - A development build publishes a newer demo launcher in ${build}/update,
#   built from the same sources with a higher version and signed with the
#   development key, for the demo update host (tolmo-devserver
#   --offer-launcher-update).
set(TOLMO_DEMO_UPDATE_VERSION "0.2.0" CACHE STRING "Version of the newer demo launcher a development build publishes")
set(update_dir "${CMAKE_BINARY_DIR}/update")
if(APPLE)
  set(platform_os darwin)
else()
  set(platform_os linux)
endif()
set(update_platform "${platform_os}-${CMAKE_SYSTEM_PROCESSOR}")

file(READ "${CMAKE_SOURCE_DIR}/config/app.json" config_json)
string(CONFIGURE "${config_json}" config_json @ONLY)
if(TOLMO_DEVELOPMENT AND NOT TOLMO_UPDATE_SIGNING_KEY STREQUAL "")
  # The same program with only the version raised.
  string(JSON TOLMO_APP_CONFIG_JSON SET "${config_json}" version "\"${TOLMO_DEMO_UPDATE_VERSION}\"")
  configure_file("${CMAKE_SOURCE_DIR}/src/lib/app_config_text.cpp.in"
    "${update_dir}/next/app_config_text.cpp" @ONLY)
  set(update_source_bundle "${update_dir}/next/Tolmo Launcher.app")
  tolmo_add_bundle_resources(tolmo_bundle_next "${update_source_bundle}" "${TOLMO_DEMO_UPDATE_VERSION}")
  add_executable(tolmo_app_next EXCLUDE_FROM_ALL main.cpp "${update_dir}/next/app_config_text.cpp")
  target_link_libraries(tolmo_app_next PRIVATE tolmo_launcher_main)
  set_target_properties(tolmo_app_next PROPERTIES
    OUTPUT_NAME Launcher
    RUNTIME_OUTPUT_DIRECTORY "${update_source_bundle}/Contents/MacOS")
  set(update_version "${TOLMO_DEMO_UPDATE_VERSION}")
  set(update_archive_name "Tolmo-Launcher-${update_version}-${update_platform}.tar.gz")
  add_custom_command(
    OUTPUT "${update_dir}/update.json" "${update_dir}/${update_archive_name}"
      "${update_dir}/${update_archive_name}.minisig"
    COMMAND ${CMAKE_COMMAND} "-DBUNDLE=${update_source_bundle}" "-DVERSION=${update_version}"
      "-DKEY=${TOLMO_UPDATE_SIGNING_KEY}" "-DOUT=${update_dir}" "-DBASE_URL=${TOLMO_UPDATE_URL}"
      "-DPLATFORM=${update_platform}" "-DARCHIVE_NAME=${update_archive_name}"
      -P "${CMAKE_CURRENT_SOURCE_DIR}/selfupdate/make_update_bundle.cmake"
    DEPENDS tolmo_app_next tolmo_bundle_next "${update_source_bundle}/Contents/Info.plist"
      "${CMAKE_CURRENT_SOURCE_DIR}/selfupdate/make_update_bundle.cmake"
    COMMENT "Packing and signing the demo update of version ${update_version}"
    VERBATIM)
  # Development builds with the page always have the demo update ready.
  if(TOLMO_WITH_PAGE)
    set(update_in_all ALL)
  endif()
  add_custom_target(tolmo_update_bundle ${update_in_all} DEPENDS "${update_dir}/update.json")
endif()

string(JSON package_version GET "${config_json}" version)
add_custom_target(tolmo_package
  COMMAND ${CMAKE_COMMAND} "-DBUNDLE=${TOLMO_BUNDLE_DIR}" "-DVERSION=${package_version}"
    "-DKEY=${TOLMO_UPDATE_SIGNING_KEY}" "-DOUT=${CMAKE_BINARY_DIR}/package"
    "-DBASE_URL=${TOLMO_UPDATE_URL}" "-DPLATFORM=${update_platform}"
    "-DARCHIVE_NAME=Tolmo-Launcher-${package_version}-${update_platform}.tar.gz"
    -P "${CMAKE_CURRENT_SOURCE_DIR}/selfupdate/make_update_bundle.cmake"
  DEPENDS tolmo_app tolmo_bundle
  USES_TERMINAL
  VERBATIM)
