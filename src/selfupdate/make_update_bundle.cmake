# SPDX-License-Identifier: MIT
# cmake -DBUNDLE=… -DVERSION=… -DOUT=… -DBASE_URL=… -DPLATFORM=… [-DARCHIVE_NAME=…] [-DKEY=…]
#       -P make_update_bundle.cmake
# Packs BUNDLE (a "Name.app" folder) as OUT/ARCHIVE_NAME (default
# "Name.app.tar.gz"): a gzip-compressed tar of that one folder, entries in
# name order, owned by 0:0, directories and executables 0755, other files
# 0644, which is the form the self-update and tools/install-user.sh unpack.
# Given a minisign secret key (KEY, else the environment's
# TOLMO_UPDATE_SIGNING_KEY), also signs it (ARCHIVE.minisig, trusted comment
# "version:VERSION<TAB>file:ARCHIVE_NAME") and writes OUT/update.json for the
# update host at BASE_URL. minisign asks for the key's password, if it has
# one, on the terminal; the key itself is never printed.
get_filename_component(name "${BUNDLE}" NAME)
get_filename_component(parent "${BUNDLE}" DIRECTORY)
if(NOT DEFINED ARCHIVE_NAME OR ARCHIVE_NAME STREQUAL "")
  set(ARCHIVE_NAME "${name}.tar.gz")
endif()
if((NOT DEFINED KEY OR KEY STREQUAL "") AND DEFINED ENV{TOLMO_UPDATE_SIGNING_KEY})
  set(KEY "$ENV{TOLMO_UPDATE_SIGNING_KEY}")
endif()
if(NOT EXISTS "${BUNDLE}/Contents/Info.plist" OR NOT EXISTS "${BUNDLE}/Contents/MacOS")
  message(FATAL_ERROR "${BUNDLE} is not a complete bundle (build it first)")
endif()
set(archive "${OUT}/${ARCHIVE_NAME}")
file(MAKE_DIRECTORY "${OUT}")
file(GLOB previous "${OUT}/*.tar.gz" "${OUT}/*.tar.gz.minisig")
file(REMOVE ${previous} "${OUT}/update.json")

# The bundle's own file modes and owners are the build machine's business;
# the archive carries the ones every install should get. Timestamps stay, so
# an unchanged file keeps its time across updates.
execute_process(
  COMMAND tar --create --gzip --file "${archive}" --format=pax --sort=name
    --owner=0 --group=0 --numeric-owner "--mode=u=rwX,go=rX" -- "${name}"
  WORKING_DIRECTORY "${parent}" RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "could not pack ${BUNDLE}")
endif()
message(STATUS "Packed ${archive}")

if(NOT DEFINED KEY OR KEY STREQUAL "")
  message(STATUS "No signing key (TOLMO_UPDATE_SIGNING_KEY): no signature or update.json")
  return()
endif()
execute_process(
  COMMAND minisign -S -s "${KEY}" -m "${archive}" -x "${archive}.minisig"
    -t "version:${VERSION}\tfile:${ARCHIVE_NAME}"
  OUTPUT_QUIET RESULT_VARIABLE signed)
if(NOT signed EQUAL 0)
  file(REMOVE "${archive}.minisig")
  message(FATAL_ERROR "minisign could not sign ${archive}")
endif()
execute_process(COMMAND base64 -w0 "${archive}.minisig" OUTPUT_VARIABLE signature)

string(REPLACE " " "%20" url_name "${ARCHIVE_NAME}")
string(TIMESTAMP pub_date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(manifest "{}")
string(JSON manifest SET "${manifest}" version "\"${VERSION}\"")
string(JSON manifest SET "${manifest}" notes "\"Tolmo Launcher ${VERSION}\"")
string(JSON manifest SET "${manifest}" pub_date "\"${pub_date}\"")
string(JSON manifest SET "${manifest}" platforms
  "{\"${PLATFORM}\":{\"url\":\"${BASE_URL}/${url_name}\",\"signature\":\"${signature}\"}}")
file(WRITE "${OUT}/update.json" "${manifest}\n")
message(STATUS "Signed it: ${archive}.minisig and ${OUT}/update.json")
