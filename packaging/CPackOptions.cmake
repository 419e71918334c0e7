# Read by cpack for each generator in turn: the settings that differ between the packages.
if(CPACK_GENERATOR STREQUAL "DEB")
  # A Debian package installs into the system's own tree; the archives stay relocatable.
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
endif()

# Every file in the packages gets the date of the change log's latest entry instead of the time of
# the build, so that the same sources always pack to the same bytes; cpack takes it from the
# environment, where a value that the caller set wins.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_PARPREP_SOURCE_DATE_EPOCH}")
endif()

# A ZIP keeps its times in the local time of the machine that packs it: pack in UTC, so that the
# bytes do not depend on the time zone either.
set(ENV{TZ} "UTC0")
