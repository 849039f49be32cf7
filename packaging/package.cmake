# What the Debian package installs, and how CPack builds it:
#   cmake --build --preset release --target package   ->  build/release/modulon_<version>_<arch>.deb
#
# Layout (docs/install.md explains it to administrators):
#   /usr/bin/modulon                           the service
#   /lib/systemd/system/modulon.service        its unit; WorkingDirectory=/etc/modulon
#   /etc/modulon/modulon.json                  the configuration, a conffile (from modulon.example.json)
#   /etc/modulon/web -> /usr/share/modulon/web so the service finds web/static beside modulon.json
#   /usr/share/modulon/web/static/{en,sv}      the front end
#   /usr/share/modulon/schema.sql              the database schema
#   /usr/share/doc/modulon/install.md          the install guide
# The package alone owns these paths: the unit names /usr/bin/modulon, so the
# install rules are meant for CPack (prefix /usr), not for `cmake --install`
# into another prefix.

set(MODULON_CONF_DIR /etc/modulon)
set(MODULON_SHARE_DIR share/modulon)
set(MODULON_UNIT_DIR /lib/systemd/system)

install(TARGETS modulon RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/modulon.service DESTINATION ${MODULON_UNIT_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/static/en ${PROJECT_SOURCE_DIR}/web/static/sv
        DESTINATION ${MODULON_SHARE_DIR}/web/static)
install(FILES ${PROJECT_SOURCE_DIR}/db/schema.sql DESTINATION ${MODULON_SHARE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/install.md DESTINATION share/doc/modulon)
# The configuration holds secrets: readable by root and (after postinst sets
# the group) the service's group only. The directory gets its group and mode
# in postinst too, once the group exists.
install(FILES ${PROJECT_SOURCE_DIR}/modulon.example.json DESTINATION ${MODULON_CONF_DIR}
        RENAME modulon.json PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
file(CREATE_LINK /usr/share/modulon/web ${PROJECT_BINARY_DIR}/packaging/web SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/packaging/web DESTINATION ${MODULON_CONF_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME modulon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "modulon maintainers <modulon@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "course-planning LTI 1.1 tool for Canvas")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "modulon opens from a Canvas course as an LTI 1.1 tool and shows the course's\n"
       "modules merged with planning data (dates, effort estimates, categories) kept\n"
       "in MariaDB. One HTTPS service on port 443, run by systemd as user modulon.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps; the rest is what
# the maintainer scripts run (adduser) and what the service reads at run time
# (/etc/mime.types from media-types).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, media-types")
# The database may as well live on another machine.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-mysql-server | virtual-mysql-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
