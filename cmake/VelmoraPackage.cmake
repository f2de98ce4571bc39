# What makes Velmora a desktop program (menu entry, icon, AppStream data, manual page, package
# documents) and the Debian package built from all that is installed. `make package` configures a
# build with the prefix /usr for it: the format helper has the installed paths built in.
set(_desktop ${PROJECT_SOURCE_DIR}/desktop)
set(VELMORA_APP_ID org.velmora.Velmora)
set(VELMORA_ICON_SIZES 16 22 24 32 48 64 128 256 512)

install(FILES ${_desktop}/${VELMORA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_desktop}/${VELMORA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_desktop}/icons/${VELMORA_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size ${VELMORA_ICON_SIZES})
  install(FILES ${_desktop}/icons/${VELMORA_APP_ID}-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${VELMORA_APP_ID}.png)
endforeach()

# Debian wants the manual page and the changelog compressed without a time stamp, so the same
# sources give the same package.
configure_file(${_desktop}/velmora.1.in ${CMAKE_CURRENT_BINARY_DIR}/velmora.1 @ONLY)
find_program(VELMORA_GZIP gzip REQUIRED)
foreach(_doc velmora.1 changelog)
  if(_doc STREQUAL changelog)
    set(_from ${_desktop}/debian/changelog)
  else()
    set(_from ${CMAKE_CURRENT_BINARY_DIR}/${_doc})
  endif()
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${_doc}.gz
    COMMAND ${VELMORA_GZIP} -9n -c ${_from} > ${CMAKE_CURRENT_BINARY_DIR}/${_doc}.gz
    DEPENDS ${_from} VERBATIM)
endforeach()
add_custom_target(velmora-documents ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/velmora.1.gz
  ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velmora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz ${_desktop}/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora)

# On the live system the menu and the icon theme read caches; a staged install (DESTDIR, the
# package) leaves them to the system that installs it, where dpkg's triggers refresh them.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    include(${PROJECT_SOURCE_DIR}/cmake/VelmoraDesktopCaches.cmake)
    velmora_refresh_desktop_caches(${CMAKE_INSTALL_FULL_DATADIR})
  endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "The Velmora developers <packages@velmora.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://velmora.org/)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "analyse and tidy a DJ's music library")
# CPack writes the summary as the first line; this is the long description after it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Velmora scans music folders into a library and analyses every file: tags,
tempo and beat grid, musical key with Camelot codes, loudness and true peak,
a spectral cut-off that exposes transcodes, an acoustic fingerprint and a
quality grade.
.
The package also holds the format helper, a root service that formats USB
sticks for Velmora. It stays disabled until the user approves it from
Velmora with an administrator's password.")
# The libraries come from the binaries; the helper runs these programs and services by path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, polkitd, udev, fdisk, dosfstools, exfatprogs")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_desktop}/debian/postinst ${_desktop}/debian/prerm ${_desktop}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripping happens in the install step, before the program's SHA-256 is recorded, so the helper's
# record matches the very bytes the package holds.
set(CPACK_STRIP_FILES ON)
# The units and the policy go to fixed system folders, and the recorded hash names the installed
# path: the package is staged as a DESTDIR install with the configured prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
