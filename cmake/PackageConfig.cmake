# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE): the Debian
# package's libraries come from dpkg-shlibdeps through a wrapper that leaves libcurl4 to
# CPACK_DEBIAN_PACKAGE_DEPENDS.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(SHLIBDEPS_EXECUTABLE "${CPACK_DORVS_CMAKE_DIR}/dpkg-shlibdeps-leaving-out-libcurl")
endif()
