# The man page, the documents Debian expects, and the .deb built by CPack
# (scripts/package). Included from the top CMakeLists.txt.
include(GNUInstallDirs)
find_program(GZIP gzip REQUIRED)

# Compressed without name or time stamp, so the same sources give the same files.
set(doc_outputs)
foreach(item "docs/orvand-protocol-server.1|orvand-protocol-server.1.gz"
             "resources/changelog|changelog.gz")
  string(REPLACE "|" ";" item "${item}")
  list(GET item 0 source)
  list(GET item 1 name)
  set(output ${CMAKE_BINARY_DIR}/package-docs/${name})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package-docs
    COMMAND ${GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/${source} > ${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${name}")
  list(APPEND doc_outputs ${output})
endforeach()
add_custom_target(package_docs ALL DEPENDS ${doc_outputs})
install(FILES ${CMAKE_BINARY_DIR}/package-docs/orvand-protocol-server.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/resources/copyright
              ${CMAKE_BINARY_DIR}/package-docs/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvand-protocol-server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvand-protocol-server)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_VENDOR "KALMO Software")
set(CPACK_PACKAGE_CONTACT "KALMO Software <orvand@kalmo.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries from the binary itself, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "control panel for the Orvand-Protocol servers\n"
    "Starts the four Orvand-Protocol application servers of an installation,\n"
    "watches them over HTTP and starts again those that stop answering, opens\n"
    "the browser on the application, dumps and restores its database and runs\n"
    "the statistics job at a chosen period. English, Russian and Ukrainian\n"
    "interface.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
if(ORVAND_DEBIAN_CONFFILES)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ORVAND_DEBIAN_CONFFILES})
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
