# Read by cpack for each generator in turn: the settings that differ between the packages.
if(CPACK_GENERATOR STREQUAL "DEB")
  # A Debian package installs into the system's own tree; the archives stay relocatable.
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
endif()
