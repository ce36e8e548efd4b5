# SPDX-License-Identifier: MIT
# The update bundle: the tar.gz of the launcher's bundle, its minisign
# signature and an update.json naming both, in ${build}/update. A development
# build publishes a newer demo launcher, built from the same sources with a
# higher version and signed with the development key, for the demo update
# host (tolmo-devserver --offer-launcher-update); a release build packs its
# own bundle when given the release's signing key.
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
if(TOLMO_DEVELOPMENT)
  # The same program with only the version raised.
  string(JSON TOLMO_APP_CONFIG_JSON SET "${config_json}" version "\"${TOLMO_DEMO_UPDATE_VERSION}\"")
  configure_file("${CMAKE_SOURCE_DIR}/src/lib/app_config_text.cpp.in"
    "${update_dir}/next/app_config_text.cpp" @ONLY)
  set(update_source_bundle "${update_dir}/next/Tolmo Launcher.app")
  add_executable(tolmo_app_next EXCLUDE_FROM_ALL main.cpp "${update_dir}/next/app_config_text.cpp")
  target_link_libraries(tolmo_app_next PRIVATE tolmo_launcher_main)
  set_target_properties(tolmo_app_next PROPERTIES
    OUTPUT_NAME Launcher
    RUNTIME_OUTPUT_DIRECTORY "${update_source_bundle}/Contents/MacOS")
  set(update_version "${TOLMO_DEMO_UPDATE_VERSION}")
  set(update_program tolmo_app_next)
else()
  set(update_source_bundle "${TOLMO_BUNDLE_DIR}")
  string(JSON update_version GET "${config_json}" version)
  set(update_program tolmo_app)
endif()

if(NOT TOLMO_UPDATE_SIGNING_KEY STREQUAL "")
  set(update_archive "${update_dir}/Tolmo Launcher.app.tar.gz")
  add_custom_command(
    OUTPUT "${update_dir}/update.json" "${update_archive}" "${update_archive}.minisig"
    COMMAND ${CMAKE_COMMAND} "-DBUNDLE=${update_source_bundle}" "-DVERSION=${update_version}"
      "-DKEY=${TOLMO_UPDATE_SIGNING_KEY}" "-DOUT=${update_dir}" "-DBASE_URL=${TOLMO_UPDATE_URL}"
      "-DPLATFORM=${update_platform}"
      -P "${CMAKE_CURRENT_SOURCE_DIR}/selfupdate/make_update_bundle.cmake"
    DEPENDS ${update_program} "${CMAKE_CURRENT_SOURCE_DIR}/selfupdate/make_update_bundle.cmake"
    COMMENT "Packing and signing the update bundle of version ${update_version}"
    VERBATIM)
  # Development builds with the page always have the demo update ready.
  if(TOLMO_DEVELOPMENT AND TOLMO_WITH_PAGE)
    set(update_in_all ALL)
  endif()
  add_custom_target(tolmo_update_bundle ${update_in_all} DEPENDS "${update_dir}/update.json")
endif()
