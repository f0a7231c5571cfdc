# Installs the manual page, the copyright file, the changelog and lintian's overrides beside
# the binary (bin/ installs that), and describes the Debian package that `cpack -G DEB`
# makes in the build folder.
# Needs GNUInstallDirs, included before the binary's folder, and DORVS_MIN_CURL_VERSION.

# The page is installed compressed, as Debian keeps them; -n leaves out the name and time
# stamp, so the same page makes the same bytes.
find_program(DORVS_GZIP gzip REQUIRED)
set(DORVS_MANPAGE ${PROJECT_BINARY_DIR}/dorvs.1.gz)
add_custom_command(
  OUTPUT ${DORVS_MANPAGE}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/dorvs.1 ${PROJECT_BINARY_DIR}/dorvs.1
  COMMAND ${DORVS_GZIP} -9nf ${PROJECT_BINARY_DIR}/dorvs.1
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/dorvs.1
  COMMENT "Compressing the manual page dorvs.1"
  VERBATIM)
add_custom_target(dorvs_manpage ALL DEPENDS ${DORVS_MANPAGE})

# The package is native, so its changelog is the Debian one, doc/changelog, whose latest
# entry has to name the version being built.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/changelog DORVS_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT DORVS_CHANGELOG_TOP MATCHES "^dorvs \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "doc/changelog starts with \"${DORVS_CHANGELOG_TOP}\", not an entry for version ${PROJECT_VERSION}")
endif()
set(DORVS_CHANGELOG ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${DORVS_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/changelog ${PROJECT_BINARY_DIR}/changelog
  COMMAND ${DORVS_GZIP} -9nf ${PROJECT_BINARY_DIR}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(dorvs_changelog ALL DEPENDS ${DORVS_CHANGELOG})

install(FILES ${DORVS_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright ${DORVS_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorvs)
set(CPACK_PACKAGE_VENDOR "The dorvs developers")
set(CPACK_PACKAGE_CONTACT "dorvs developers <dorvs@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publish local files to a hosted project's storage bucket")
set(CPACK_PACKAGE_DESCRIPTION
    "dorvs uploads each file named on its command line to the storage bucket
dorv of a hosted backend project, through the project's HTTPS Storage API,
under the same path, and replaces the object when it already exists.
It reads the project's base URL and API key from the environment, streams
each file from the disk, keeps one verified TLS connection for the whole
run, prints one line per step and exits with a status that a script or a
CI job can trust.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the shared libraries the binary links (dpkg-shlibdeps, from dpkg-dev),
# with libcurl raised to the oldest version that has every option the client sets: the
# library's own symbols date only from when its functions came, not its options. So that
# libcurl4 is listed once, dpkg-shlibdeps runs through a wrapper that leaves it out
# (cmake/PackageConfig.cmake).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= ${DORVS_MIN_CURL_VERSION})")
set(CPACK_DORVS_CMAKE_DIR ${PROJECT_SOURCE_DIR}/cmake)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake)
# Server certificates are always verified: the system's certificate authorities are wanted.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
