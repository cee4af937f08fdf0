# Configures the project with a start-up directory chosen, with and without
# the autostart option, installs its desktop entries into a scratch root and
# checks them: the autostart entry passes the validator and starts the same
# program in the same directory as the menu entry; without the option there
# is none.
#
#   cmake -DSOURCE_DIR=S -DWORK_DIR=W -DSTARTUP_DIR=D -DVALIDATE=desktop-file-validate
#         -P autostart-entry.cmake

set(name orvand-protocol-server.desktop)

function(install_entries autostart root)
  # The second run reconfigures the first one's build, which is quicker.
  file(REMOVE_RECURSE ${root})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DBUILD_TESTING=OFF
            -DCMAKE_INSTALL_PREFIX=/usr "-DORVAND_STARTUP_DIR=${STARTUP_DIR}"
            -DORVAND_AUTOSTART=${autostart}
    RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring with ORVAND_AUTOSTART=${autostart} failed")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root}
            ${CMAKE_COMMAND} --install ${WORK_DIR}/build --component desktop_entry
    RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "installing the desktop entries failed")
  endif()
endfunction()

function(key_line file key out)
  file(STRINGS ${file} lines REGEX "^${key}=")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
install_entries(ON ${WORK_DIR}/on)
set(menu ${WORK_DIR}/on/usr/share/applications/${name})
set(autostart ${WORK_DIR}/on/etc/xdg/autostart/${name})
foreach(entry ${menu} ${autostart})
  if(NOT EXISTS ${entry})
    message(FATAL_ERROR "not installed: ${entry}")
  endif()
  execute_process(COMMAND ${VALIDATE} ${entry} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${VALIDATE} rejects ${entry}")
  endif()
endforeach()
foreach(key Exec Path)
  key_line(${menu} ${key} in_menu)
  key_line(${autostart} ${key} in_autostart)
  if(NOT in_autostart STREQUAL in_menu OR in_menu STREQUAL "")
    message(FATAL_ERROR "${key}: menu \"${in_menu}\", autostart \"${in_autostart}\"")
  endif()
endforeach()
key_line(${autostart} Path path)
if(NOT path STREQUAL "Path=${STARTUP_DIR}")
  message(FATAL_ERROR "the autostart entry has \"${path}\", expected Path=${STARTUP_DIR}")
endif()

install_entries(OFF ${WORK_DIR}/off)
if(NOT EXISTS ${WORK_DIR}/off/usr/share/applications/${name})
  message(FATAL_ERROR "no menu entry without the autostart option")
endif()
if(EXISTS ${WORK_DIR}/off/etc/xdg/autostart/${name})
  message(FATAL_ERROR "an autostart entry although the option is off")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
