# Installing Orvane (`cmake --install`, DESTDIR and the prefix honoured) and
# the Debian package (`make deb`, through CPack).
#
# The three programs live together in one private directory with the
# desktop module, the wizard page and the manual (manual.html, images/, the -check --json schema) beside them, because each finds its companions in its
# own directory (the wizard, the manual, OrvaneSvc's Orvane); the directories
# on PATH hold relative links to them.
include(GNUInstallDirs)

set(ORVANE_PKGDIR "${CMAKE_INSTALL_LIBEXECDIR}/orvane")
set(ORVANE_FULL_PKGDIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}/orvane")
set(ORVANE_BIN "${ORVANE_FULL_PKGDIR}/Orvane")
set(ORVANE_MANUAL "${ORVANE_FULL_PKGDIR}/manual.html")
set(gen "${PROJECT_BINARY_DIR}/install")
file(MAKE_DIRECTORY "${gen}/links")

install(TARGETS Orvane OrvaneSvc AcctRights orvane-signer RUNTIME DESTINATION "${ORVANE_PKGDIR}")
# The desktop module: Orvane loads it from its own directory (the name is
# fixed at build time), never from a search path; not a program, so not
# executable.
install(TARGETS orvane-desktop LIBRARY DESTINATION "${ORVANE_PKGDIR}"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${PROJECT_SOURCE_DIR}/resources/wizard.html" DESTINATION "${ORVANE_PKGDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/docs/manual.html" "${PROJECT_SOURCE_DIR}/docs/check.schema.json"
        DESTINATION "${ORVANE_PKGDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/images" DESTINATION "${ORVANE_PKGDIR}" FILES_MATCHING PATTERN "*.png")

# Relative links, so that the tree works wherever DESTDIR puts it.
foreach(pair "Orvane;${CMAKE_INSTALL_FULL_BINDIR}" "OrvaneSvc;${CMAKE_INSTALL_FULL_SBINDIR}"
             "AcctRights;${CMAKE_INSTALL_FULL_SBINDIR}")
  list(GET pair 0 program)
  list(GET pair 1 dir)
  file(RELATIVE_PATH target "${dir}" "${ORVANE_FULL_PKGDIR}/${program}")
  file(CREATE_LINK "${target}" "${gen}/links/${program}" SYMBOLIC)
  install(FILES "${gen}/links/${program}" DESTINATION "${dir}")
endforeach()

# Icons in the hicolor theme.
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES "${PROJECT_SOURCE_DIR}/resources/icons/orvane-${size}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps" RENAME orvane.png)
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/resources/icons/orvane.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

# Desktop entries: started at login, and "Orvane Settings" in the menu.
if(EXISTS "${PROJECT_SOURCE_DIR}/ui/CMakeLists.txt")
  set(ORVANE_SETTINGS_EXEC "Orvane -settings")
else()
  set(ORVANE_SETTINGS_EXEC "xdg-open ${ORVANE_MANUAL}")
endif()
configure_file("${PROJECT_SOURCE_DIR}/packaging/orvane-settings.desktop.in" "${gen}/orvane-settings.desktop" @ONLY)
install(FILES "${gen}/orvane-settings.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/orvane.desktop" DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart")

# The per-user service: systemctl --user enable --now orvane.
configure_file("${PROJECT_SOURCE_DIR}/packaging/orvane.service.in" "${gen}/orvane.service" @ONLY)
install(FILES "${gen}/orvane.service" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
# The texts journalctl -x shows beside Orvane's journal entries.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/orvane.catalog" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/catalog")

# Man pages, made at build time from their one source each.
set(man_pages "")
foreach(page Orvane.1 OrvaneSvc.8 AcctRights.8)
  configure_file("${PROJECT_SOURCE_DIR}/man/${page}.in" "${gen}/${page}" @ONLY)
  string(REGEX REPLACE ".*\\." "" section "${page}")
  add_custom_command(OUTPUT "${gen}/${page}.gz"
                     COMMAND gzip -9 -n -c "${gen}/${page}" > "${gen}/${page}.gz"
                     DEPENDS "${gen}/${page}" VERBATIM)
  list(APPEND man_pages "${gen}/${page}.gz")
  install(FILES "${gen}/${page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endforeach()
add_custom_target(orvane_man ALL DEPENDS ${man_pages})

# Package documentation: copyright and changelog where Debian looks for them.
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${gen}/changelog" @ONLY)
add_custom_command(OUTPUT "${gen}/changelog.gz" COMMAND gzip -9 -n -c "${gen}/changelog" > "${gen}/changelog.gz"
                   DEPENDS "${gen}/changelog" VERBATIM)
add_custom_target(orvane_changelog ALL DEPENDS "${gen}/changelog.gz")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${gen}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/orvane")

# The Debian package. Its dependencies are found from the programs' own
# libraries (dpkg-shlibdeps); Qt's platform plugins are loaded at run time,
# so they are named here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run commands when things happen on this machine")
set(CPACK_PACKAGE_DESCRIPTION
    "Orvane watches services, the journal, folders, USB devices, processes and\nWi-Fi networks, and runs the commands of the user's signed rules when an\nevent matches them.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvane developers <developers@orvane.dev>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libxcb is loaded at run time (platform/x11.cpp), so dpkg-shlibdeps does not see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libxcb1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/postinst" "${PROJECT_SOURCE_DIR}/packaging/postrm"
    "${PROJECT_SOURCE_DIR}/packaging/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
