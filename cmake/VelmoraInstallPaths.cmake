# Where `make install` puts things. The format helper is built with the program's installed path
# and the file holding its recorded SHA-256 written in, so these are fixed at configure time:
# install with the CMAKE_INSTALL_PREFIX the build was configured with (DESTDIR is fine).
include(GNUInstallDirs)
set(VELMORA_HELPER_LIBEXEC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/velmora)
set(VELMORA_INSTALLED_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/velmora)
set(VELMORA_INSTALLED_HELPER ${CMAKE_INSTALL_FULL_LIBEXECDIR}/velmora/velmora-format-helper)
set(VELMORA_RECORDED_PROGRAM_HASH ${CMAKE_INSTALL_FULL_LIBEXECDIR}/velmora/velmora.sha256)
# systemd and polkit read their files from fixed system folders whatever the prefix.
pkg_get_variable(VELMORA_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
if(NOT VELMORA_SYSTEMD_UNIT_DIR)
  set(VELMORA_SYSTEMD_UNIT_DIR /usr/lib/systemd/system)
endif()
set(VELMORA_POLKIT_ACTIONS_DIR /usr/share/polkit-1/actions)
