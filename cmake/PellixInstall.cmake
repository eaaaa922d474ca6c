# Installation and the Debian package.
#   cmake --install build --prefix DIR   a tree that runs from DIR/bin
#   cpack --config build/CPackConfig.cmake   pellix_<version>_<arch>.deb (scripts/package.sh)
include(GNUInstallDirs)
set(PELLIX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/pellix) # the package's name, lower case

set(PELLIX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes (relative to the prefix)")
set(PELLIX_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the sysusers.d entry goes (relative to the prefix)")

install(TARGETS pellix pellix-ecrsim pellix-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The help page: the program looks beside itself, then in ../share/pellix.
install(FILES docs/help/pellix.html DESTINATION ${CMAKE_INSTALL_DATADIR}/pellix)

# Man pages, compressed as Debian wants them.
set(pellix_man_pages pellix pellix-ecrsim pellix-client)
set(pellix_man_outputs)
foreach(page IN LISTS pellix_man_pages)
    set(out ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/man/${page}.1 > ${out}
        DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}.1 VERBATIM)
    list(APPEND pellix_man_outputs ${out})
endforeach()
add_custom_target(pellix_man_pages ALL DEPENDS ${pellix_man_outputs})
install(FILES ${pellix_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Service: one instance per serial line, its own user.
install(FILES packaging/pellix@.service DESTINATION ${PELLIX_SYSTEMD_UNIT_DIR})
install(FILES packaging/pellix.sysusers DESTINATION ${PELLIX_SYSUSERS_DIR} RENAME pellix.conf)

# Desktop: the menu entry with its icon; an autostart entry for the tray that
# a user copies to ~/.config/autostart (a server per desktop login is not
# what every machine with the package wants).
install(FILES packaging/pellix.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/pellix.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES packaging/pellix-autostart.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/pellix RENAME pellix.desktop)

# Documentation for client writers and the example client.
configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(pellix_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES README.md docs/protocol.md packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${PELLIX_DOC_DIR})
install(FILES docs/examples/pellix_example.py DESTINATION ${PELLIX_DOC_DIR}/examples)

# What the package holds that the build makes: the three programs, the man
# pages and the changelog. scripts/package.sh builds this target alone, so a
# package needs no test built; and neither `install` nor CPack's preinstall
# step builds `all` first (build what you install: this target, or all).
add_custom_target(pellix_package_files DEPENDS pellix pellix-ecrsim pellix-client pellix_man_pages pellix_changelog)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# --- Debian package ----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Pellix developers <pellix@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "server between ECRs on a serial line and client programs over TCP")
set(CPACK_PACKAGE_DESCRIPTION "Pellix polls up to 99 electronic cash registers (ECRs) on one serial line,
relays what they report to client programs over TCP, carries the clients'
commands and replies back to the ECRs, and numbers documents and lines.
It runs with a tray icon on a desktop or as a systemd service, one instance
per serial line (pellix@ttyUSB0). The package also holds pellix-ecrsim, a
simulator of an ECR line, and pellix-client, a command-line client.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libmosquitto1: the MQTT publisher's client library (dpkg-shlibdeps finds it
# too; named here so that the package says it even where that step is off).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, libmosquitto1")
# A broker on the shop's server and the Python subscriber of docs/mqtt.md.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, mosquitto, python3-paho-mqtt")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
