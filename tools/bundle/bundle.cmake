# SPDX-License-Identifier: MIT
# The application bundle around the executable: Contents/Info.plist from
# config/app.json and config/Info.plist.in, and the icons that
# config/app.json lists ("bundleIcons", under Contents/Resources/), rendered
# at build time from the one vector mark config/icon.svg with Debian's
# rsvg-convert, png2icns (icnsutils) and ImageMagick.
#
#   tolmo_add_bundle_resources(TARGET BUNDLE_DIR [VERSION])
# adds TARGET (built with ALL) that completes BUNDLE_DIR; VERSION, the
# configuration's unless given, is the bundle's (a demo build raises it).

find_program(TOLMO_RSVG_CONVERT rsvg-convert)
find_program(TOLMO_PNG2ICNS png2icns)
find_program(TOLMO_IMAGEMAGICK convert)
foreach(tool TOLMO_RSVG_CONVERT TOLMO_PNG2ICNS TOLMO_IMAGEMAGICK)
  if(NOT ${tool})
    message(FATAL_ERROR "${tool}: not found; run tools/setup.sh (librsvg2-bin, icnsutils, imagemagick)")
  endif()
endforeach()

set(TOLMO_ICON_SOURCE "${CMAKE_SOURCE_DIR}/config/icon.svg")
set(TOLMO_ICON_DIR "${CMAKE_BINARY_DIR}/icons")

# The PNG renderings every icon file is made from: macOS's icon family takes
# 16 to 512, Windows's .ico 16 to 256.
set(_icns_sizes 16 32 48 128 256 512)
set(_ico_sizes 16 32 48 256)
set(_rendered)
foreach(size IN LISTS _icns_sizes)
  set(png "${TOLMO_ICON_DIR}/render/${size}.png")
  add_custom_command(OUTPUT "${png}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${TOLMO_ICON_DIR}/render"
    COMMAND ${TOLMO_RSVG_CONVERT} --width ${size} --height ${size} --output "${png}" "${TOLMO_ICON_SOURCE}"
    DEPENDS "${TOLMO_ICON_SOURCE}" VERBATIM)
  list(APPEND _rendered "${png}")
endforeach()
list(TRANSFORM _icns_sizes PREPEND "${TOLMO_ICON_DIR}/render/" OUTPUT_VARIABLE _icns_inputs)
list(TRANSFORM _icns_inputs APPEND ".png")
list(TRANSFORM _ico_sizes PREPEND "${TOLMO_ICON_DIR}/render/" OUTPUT_VARIABLE _ico_inputs)
list(TRANSFORM _ico_inputs APPEND ".png")

# The files as the bundle names them.
set(TOLMO_BUNDLE_ICON_FILES
  "${TOLMO_ICON_DIR}/32x32.png" "${TOLMO_ICON_DIR}/128x128.png" "${TOLMO_ICON_DIR}/128x128@2x.png"
  "${TOLMO_ICON_DIR}/icon.icns" "${TOLMO_ICON_DIR}/icon.ico")
add_custom_command(OUTPUT ${TOLMO_BUNDLE_ICON_FILES}
  COMMAND ${CMAKE_COMMAND} -E copy "${TOLMO_ICON_DIR}/render/32.png" "${TOLMO_ICON_DIR}/32x32.png"
  COMMAND ${CMAKE_COMMAND} -E copy "${TOLMO_ICON_DIR}/render/128.png" "${TOLMO_ICON_DIR}/128x128.png"
  COMMAND ${CMAKE_COMMAND} -E copy "${TOLMO_ICON_DIR}/render/256.png" "${TOLMO_ICON_DIR}/128x128@2x.png"
  # png2icns reports each element it writes on standard output.
  COMMAND sh -c "\"$0\" \"$@\" > /dev/null" ${TOLMO_PNG2ICNS} "${TOLMO_ICON_DIR}/icon.icns" ${_icns_inputs}
  COMMAND ${TOLMO_IMAGEMAGICK} ${_ico_inputs} "${TOLMO_ICON_DIR}/icon.ico"
  DEPENDS ${_rendered}
  COMMENT "Making the bundle icons from config/icon.svg"
  VERBATIM)
add_custom_target(tolmo_bundle_icons DEPENDS ${TOLMO_BUNDLE_ICON_FILES})

# A value of app.json for the plist, with XML's special characters escaped.
function(_tolmo_plist_value out config key)
  string(JSON value GET "${config}" ${key})
  string(REPLACE "&" "&amp;" value "${value}")
  string(REPLACE "<" "&lt;" value "${value}")
  string(REPLACE ">" "&gt;" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(tolmo_add_bundle_resources target bundle)
  file(READ "${CMAKE_SOURCE_DIR}/config/app.json" config)
  if(ARGC GREATER 2)
    set(version "${ARGV2}")
  else()
    string(JSON version GET "${config}" version)
  endif()
  _tolmo_plist_value(plist_name "${config}" productName)
  _tolmo_plist_value(plist_executable "${config}" mainExecutable)
  _tolmo_plist_value(plist_identifier "${config}" identifier)
  _tolmo_plist_value(plist_minimum_system "${config}" minimumSystemVersion)
  set(plist_version "${version}")
  # The icon family, named as a path below Contents/Resources.
  string(JSON icon_count LENGTH "${config}" bundleIcons)
  math(EXPR last "${icon_count} - 1")
  set(plist_icon "")
  set(bundle_icons)
  foreach(i RANGE ${last})
    string(JSON icon GET "${config}" bundleIcons ${i})
    if(icon MATCHES "\\.icns$")
      set(plist_icon "${icon}")
    endif()
    get_filename_component(icon_name "${icon}" NAME)
    if(NOT "${TOLMO_ICON_DIR}/${icon_name}" IN_LIST TOLMO_BUNDLE_ICON_FILES)
      message(FATAL_ERROR "config/app.json lists the bundle icon ${icon}, which the build does not make")
    endif()
    list(APPEND bundle_icons "${icon}")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/config/app.json" "${CMAKE_SOURCE_DIR}/config/Info.plist.in")

  set(staged "${CMAKE_BINARY_DIR}/bundle/${target}/Info.plist")
  configure_file("${CMAKE_SOURCE_DIR}/config/Info.plist.in" "${staged}" @ONLY)
  set(outputs "${bundle}/Contents/Info.plist")
  set(copies COMMAND ${CMAKE_COMMAND} -E copy "${staged}" "${bundle}/Contents/Info.plist")
  foreach(icon IN LISTS bundle_icons)
    get_filename_component(icon_name "${icon}" NAME)
    list(APPEND outputs "${bundle}/Contents/Resources/${icon}")
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy "${TOLMO_ICON_DIR}/${icon_name}"
      "${bundle}/Contents/Resources/${icon}")
  endforeach()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${bundle}/Contents/Resources/icons"
    ${copies}
    DEPENDS "${staged}" ${TOLMO_BUNDLE_ICON_FILES}
    COMMENT "Completing the bundle ${bundle}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outputs})
  add_dependencies(${target} tolmo_bundle_icons)
endfunction()
