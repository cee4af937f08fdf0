# The Windows installer (target msi): wixl, from Debian's msitools, turns
# resources/orvand-protocol-server.wxs into
# orvand-protocol-server-<version>-x64.msi beside the program. Included from
# the top CMakeLists.txt when building for Windows.

find_program(WIXL wixl)
find_program(MSIBUILD msibuild)
if(NOT WIXL OR NOT MSIBUILD)
  message(STATUS "wixl or msibuild not found: no installer target (apt-get install wixl msitools)")
  return()
endif()

set(msi_file ${CMAKE_BINARY_DIR}/orvand-protocol-server-${CPACK_PACKAGE_VERSION}-x64.msi)
set(msi_program ${CMAKE_BINARY_DIR}/orvand-protocol-server-stripped.exe)
add_custom_command(
  OUTPUT ${msi_program}
  COMMAND ${CMAKE_STRIP} -o ${msi_program} $<TARGET_FILE:orvand-protocol-server>
  DEPENDS orvand-protocol-server
  COMMENT "Stripping the program for the installer"
  VERBATIM)
set(msi_companion ${CMAKE_BINARY_DIR}/orvand-protocol-server-stripped.com)
add_custom_command(
  OUTPUT ${msi_companion}
  COMMAND ${CMAKE_STRIP} -o ${msi_companion} $<TARGET_FILE:orvand-protocol-server-console>
  DEPENDS orvand-protocol-server-console
  COMMENT "Stripping the console companion for the installer"
  VERBATIM)
add_custom_command(
  OUTPUT ${msi_file}
  # wixl takes the files named in the source relative to where it runs.
  COMMAND ${WIXL} -a x64 -D Version=${CPACK_PACKAGE_VERSION}
          -o ${msi_file} ${PROJECT_SOURCE_DIR}/resources/orvand-protocol-server.wxs
  # wixl takes no component conditions: the autostart shortcut's is set in
  # the built table.
  COMMAND ${MSIBUILD} ${msi_file} -q
          "UPDATE `Component` SET `Condition` = 'AUTOSTART = \"1\"' WHERE `Component` = 'AutostartShortcut'"
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/resources/orvand-protocol-server.wxs ${msi_program} ${msi_companion}
          translations
          ${ICON_FILE}
  COMMENT "Making the installer ${msi_file}"
  VERBATIM)
add_custom_target(msi DEPENDS ${msi_file})
