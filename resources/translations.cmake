# Message catalogs, their check against the program's texts, and the desktop
# integration (entry and icon). Included from the top CMakeLists.txt.
#
# The catalogs are compiled into ${CMAKE_BINARY_DIR}/locale/<lang>/LC_MESSAGES
# and installed under share/locale: for a program in <prefix>/bin the toolkit
# looks in <prefix>/share/locale by itself, so the program names no path.
# On Windows the toolkit looks beside the program (<lang>\LC_MESSAGES in the
# executable's folder): they are compiled there, with the toolkit's own
# catalog for its standard texts, and the installer takes them from there.

find_program(MSGFMT msgfmt REQUIRED)
find_program(XGETTEXT xgettext REQUIRED)
find_program(MSGCMP msgcmp REQUIRED)

set(CATALOG_DOMAIN orvand-protocol-server)
set(CATALOG_LANGUAGES ru uk)
if(WIN32)
  set(CATALOG_DIR ${CMAKE_BINARY_DIR})
else()
  set(CATALOG_DIR ${CMAKE_BINARY_DIR}/locale)
endif()

set(catalog_outputs)
set(catalog_sources)
foreach(lang IN LISTS CATALOG_LANGUAGES)
  set(po ${PROJECT_SOURCE_DIR}/resources/${lang}.po)
  set(mo ${CATALOG_DIR}/${lang}/LC_MESSAGES/${CATALOG_DOMAIN}.mo)
  add_custom_command(
    OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CATALOG_DIR}/${lang}/LC_MESSAGES
    COMMAND ${MSGFMT} --check -o ${mo} ${po}
    DEPENDS ${po}
    COMMENT "Compiling the ${lang} catalog")
  list(APPEND catalog_outputs ${mo})
  list(APPEND catalog_sources ${po})
  if(WIN32)
    # wxstd-3.2.mo, as the toolkit's build installed it into its prefix.
    set(std_mo ${ORVAND_MINGW_PREFIX}/share/locale/${lang}/LC_MESSAGES/wxstd-3.2.mo)
    if(NOT EXISTS ${std_mo})
      message(FATAL_ERROR "The toolkit's ${lang} catalog is missing: ${std_mo}")
    endif()
    add_custom_command(
      OUTPUT ${CATALOG_DIR}/${lang}/LC_MESSAGES/wxstd-3.2.mo
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CATALOG_DIR}/${lang}/LC_MESSAGES
      COMMAND ${CMAKE_COMMAND} -E copy ${std_mo} ${CATALOG_DIR}/${lang}/LC_MESSAGES/
      DEPENDS ${std_mo}
      COMMENT "Copying the toolkit's ${lang} catalog")
    list(APPEND catalog_outputs ${CATALOG_DIR}/${lang}/LC_MESSAGES/wxstd-3.2.mo)
  else()
    install(FILES ${mo} DESTINATION share/locale/${lang}/LC_MESSAGES)
  endif()
endforeach()

# Every text the program passes through the catalogs must be in each catalog,
# translated: xgettext over the sources and wxrc -g over the layout give the
# ids, msgcmp compares. A miss fails the build. The template of all ids is
# left in the build tree (i18n/orvand-protocol-server.pot) for msgmerge.
file(GLOB_RECURSE catalog_checked_sources CONFIGURE_DEPENDS
  RELATIVE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/app/*.cpp ${PROJECT_SOURCE_DIR}/app/*.h
  ${PROJECT_SOURCE_DIR}/supervisor/*.cpp ${PROJECT_SOURCE_DIR}/supervisor/*.h
  ${PROJECT_SOURCE_DIR}/maintenance/*.cpp ${PROJECT_SOURCE_DIR}/maintenance/*.h
  ${PROJECT_SOURCE_DIR}/control/*.cpp ${PROJECT_SOURCE_DIR}/control/*.h
  ${PROJECT_SOURCE_DIR}/platform/*.cpp ${PROJECT_SOURCE_DIR}/platform/*.h
  ${PROJECT_SOURCE_DIR}/XRC_resource/*.h)
set(catalog_layouts XRC_resource/main_panel.xrc)
set(catalog_work_dir ${CMAKE_BINARY_DIR}/i18n)
set(catalog_source_list ${catalog_work_dir}/sources.txt)
string(REPLACE ";" "\n" catalog_source_lines "${catalog_checked_sources}")
file(CONFIGURE OUTPUT ${catalog_source_list} CONTENT "${catalog_source_lines}\n")
set(catalog_check_stamp ${catalog_work_dir}/catalogs-checked.stamp)
list(TRANSFORM catalog_checked_sources PREPEND ${PROJECT_SOURCE_DIR}/
     OUTPUT_VARIABLE catalog_check_depends)
list(TRANSFORM catalog_layouts PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE catalog_layout_paths)
string(REPLACE ";" "|" catalog_layouts_arg "${catalog_layouts}")
string(REPLACE ";" "|" catalog_sources_arg "${catalog_sources}")
add_custom_command(
  OUTPUT ${catalog_check_stamp}
  COMMAND ${CMAKE_COMMAND}
    -DXGETTEXT=${XGETTEXT} -DMSGCMP=${MSGCMP} -DWXRC=${WXRC}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${catalog_work_dir}
    -DSOURCE_LIST=${catalog_source_list}
    "-DLAYOUTS=${catalog_layouts_arg}" "-DCATALOGS=${catalog_sources_arg}"
    -DPOT=${catalog_work_dir}/${CATALOG_DOMAIN}.pot -DSTAMP=${catalog_check_stamp}
    -P ${PROJECT_SOURCE_DIR}/resources/check-catalogs.cmake
  DEPENDS ${catalog_check_depends} ${catalog_layout_paths} ${catalog_sources}
    ${catalog_source_list} ${PROJECT_SOURCE_DIR}/resources/check-catalogs.cmake
  COMMENT "Checking the catalogs against the program's texts"
  VERBATIM)

add_custom_target(translations ALL DEPENDS ${catalog_outputs} ${catalog_check_stamp})

# Desktop entry and icons. The entry must start the manager in its start-up
# directory, which only the installer knows: without that choice no entry is
# installed, as one that starts the program elsewhere cannot work.
include(GNUInstallDirs)
include(${PROJECT_SOURCE_DIR}/resources/desktop-entry.cmake)
set(ORVAND_STARTUP_DIR "" CACHE PATH
    "Start-up directory the menu entry starts the manager in (one level below the installation root); empty: no menu entry")
option(ORVAND_AUTOSTART
       "Also start the manager at every user's log-on (/etc/xdg/autostart; needs ORVAND_STARTUP_DIR)" OFF)
if(ORVAND_STARTUP_DIR)
  set(desktop_entry ${CMAKE_BINARY_DIR}/orvand-protocol-server.desktop)
  write_desktop_entry(${PROJECT_SOURCE_DIR}/resources/orvand-protocol-server.desktop.in
                      "${CMAKE_INSTALL_FULL_BINDIR}/orvand-protocol-server"
                      "${ORVAND_STARTUP_DIR}" ${desktop_entry})
  install(FILES ${desktop_entry} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT desktop_entry)
  # The same entry in the system-wide autostart directory starts the manager
  # at every user's log-on; a second start is refused by the single-instance
  # lock.
  if(ORVAND_AUTOSTART)
    set(autostart_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart)
    install(FILES ${desktop_entry} DESTINATION ${autostart_dir} COMPONENT desktop_entry)
    # Debian wants every file below /etc kept as a configuration file.
    file(WRITE ${CMAKE_BINARY_DIR}/debian-control/conffiles
         "${autostart_dir}/orvand-protocol-server.desktop\n")
    set(ORVAND_DEBIAN_CONFFILES ${CMAKE_BINARY_DIR}/debian-control/conffiles)
  endif()
else()
  message(STATUS "ORVAND_STARTUP_DIR not set: no menu entry is installed")
  if(ORVAND_AUTOSTART)
    message(WARNING "ORVAND_AUTOSTART needs ORVAND_STARTUP_DIR: no autostart entry is installed")
  endif()
endif()

# The icons are the window icon scaled up pixel for pixel, made when
# ImageMagick is there; otherwise the XPM itself goes to share/pixmaps, where
# desktops accept that format too.
find_program(IMAGEMAGICK_CONVERT NAMES convert)
if(IMAGEMAGICK_CONVERT)
  set(icon_outputs)
  foreach(size 16 32 48 128)
    set(icon_png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/orvand-protocol-server.png)
    add_custom_command(
      OUTPUT ${icon_png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      # No time stamps: the same XPM gives the same file.
      COMMAND ${IMAGEMAGICK_CONVERT} ${PROJECT_SOURCE_DIR}/resources/icon.xpm -filter point
              -resize ${size}x${size} -strip -define png:exclude-chunks=date,time ${icon_png}
      DEPENDS ${PROJECT_SOURCE_DIR}/resources/icon.xpm
      COMMENT "Making the ${size} px icon"
      VERBATIM)
    list(APPEND icon_outputs ${icon_png})
    install(FILES ${icon_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(desktop_icon ALL DEPENDS ${icon_outputs})
else()
  message(STATUS "ImageMagick's convert not found: installing the icon as XPM")
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icon.xpm DESTINATION ${CMAKE_INSTALL_DATADIR}/pixmaps
          RENAME orvand-protocol-server.xpm)
endif()
