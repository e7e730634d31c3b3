# Read by cpack for each generator: the .deb packs the server's component, not the portable
# folder the archive holds.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_VANDELOR_BUILD_DIR};vandelor;server;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "iSCSI target serving a disk image, as a systemd service")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vandelor serves one disk image (a file or a block device) as an iSCSI disk to
 one initiator, with CHAP, persistent reservations and metrics for Prometheus.
It runs as vandelor.service from /etc/vandelor/config.xml.")
endif()
