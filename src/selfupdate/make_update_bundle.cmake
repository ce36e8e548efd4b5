# SPDX-License-Identifier: MIT
# cmake -DBUNDLE=… -DVERSION=… -DKEY=… -DOUT=… -DBASE_URL=… -DPLATFORM=… -P make_update_bundle.cmake
# Packs BUNDLE (a "Name.app" folder) as OUT/Name.app.tar.gz, signs it with
# minisign and writes OUT/update.json for the update host at BASE_URL. The
# signature's trusted comment is "version:VERSION<TAB>file:NAME": the
# launcher takes an archive only when the signed version is the manifest's.
get_filename_component(name "${BUNDLE}" NAME)
get_filename_component(parent "${BUNDLE}" DIRECTORY)
set(archive_name "${name}.tar.gz")
set(archive "${OUT}/${archive_name}")
file(MAKE_DIRECTORY "${OUT}")
file(REMOVE "${archive}" "${archive}.minisig" "${OUT}/update.json")

execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf "${archive}" --format=pax -- "${name}"
  WORKING_DIRECTORY "${parent}" RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "could not pack ${BUNDLE}")
endif()

execute_process(
  COMMAND minisign -S -s "${KEY}" -m "${archive}" -x "${archive}.minisig"
    -t "version:${VERSION}\tfile:${archive_name}"
  OUTPUT_QUIET RESULT_VARIABLE signed)
if(NOT signed EQUAL 0)
  message(FATAL_ERROR "minisign could not sign ${archive}")
endif()
execute_process(COMMAND base64 -w0 "${archive}.minisig" OUTPUT_VARIABLE signature)

string(REPLACE " " "%20" url_name "${archive_name}")
string(TIMESTAMP pub_date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(manifest "{}")
string(JSON manifest SET "${manifest}" version "\"${VERSION}\"")
string(JSON manifest SET "${manifest}" notes "\"Tolmo Launcher ${VERSION}\"")
string(JSON manifest SET "${manifest}" pub_date "\"${pub_date}\"")
string(JSON manifest SET "${manifest}" platforms
  "{\"${PLATFORM}\":{\"url\":\"${BASE_URL}/${url_name}\",\"signature\":\"${signature}\"}}")
file(WRITE "${OUT}/update.json" "${manifest}\n")
