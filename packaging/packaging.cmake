# Installation (cmake --install, paths of GNUInstallDirs under the prefix)
# and the Debian package (cpack -G DEB; scripts/package.sh).
include(GNUInstallDirs)

set(LPA_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(LPA_PACKAGING_WORK ${CMAKE_BINARY_DIR}/packaging)
set(LPA_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/lumrin-prometheus-adapter)
set(LPA_INSTALL_UNITDIR lib/systemd/system)

install(TARGETS lumrin-prometheus-adapter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
configure_file(${LPA_PACKAGING_DIR}/install-files.cmake.in ${LPA_PACKAGING_WORK}/install-files.cmake @ONLY)
install(SCRIPT ${LPA_PACKAGING_WORK}/install-files.cmake)

# Installing builds nothing beyond what it installs: the package needs the
# binary only, never the tests or benchmarks (scripts/package.sh builds it).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumrin-prometheus-adapter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Lumrin Prometheus Adapter authors <adapter@lumrin.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote storage adapter for Prometheus on a Lumrin database")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "An HTTP service that Prometheus uses as its remote-write and remote-read\n"
    "target: every written sample becomes one row of the table metrics in a\n"
    "Lumrin database, reached over the PostgreSQL wire protocol, and every read\n"
    "query becomes one SELECT whose rows are grouped back into series.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)  # with CPACK_SET_DESTDIR, the prefix the files are installed under
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${LPA_PACKAGING_DIR}/debian/conffiles ${LPA_PACKAGING_DIR}/debian/postinst
    ${LPA_PACKAGING_DIR}/debian/prerm ${LPA_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)

# The package's own test, where Debian's packaging tools are at hand; the
# package is made of an ordinary build only.
find_program(LPA_DPKG_DEB dpkg-deb)
if(LPA_DPKG_DEB AND (LPA_SANITIZE STREQUAL "" OR LPA_SANITIZE STREQUAL "OFF" OR LPA_SANITIZE STREQUAL "0")
   AND NOT LPA_BUILD_FUZZ)
  add_test(NAME debian_package COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-package.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(debian_package PROPERTIES TIMEOUT 300)
endif()

# The shipped alert rules and dashboard: promtool checks and tests the rules,
# and a second test shows those tests fail on deliberately broken rules.
find_program(LPA_PROMTOOL promtool)
if(LPA_PROMTOOL)
  add_test(NAME monitoring_rules COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-monitoring.sh rules)
  add_test(NAME monitoring_rules_broken COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-monitoring.sh broken)
endif()
