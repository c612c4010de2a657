# The Debian package of the service (CPack, DEB generator): /usr/bin/morvanta,
# /usr/bin/morvanta-tool, the default configuration /etc/morvanta/config.yaml as a conffile,
# the systemd unit morvanta.service and the maintainer scripts from packaging/.
#
#   bash scripts/package.sh                                       release build and .deb
#   cpack -G DEB --config BUILD/CPackConfig.cmake -B OUT          from any build folder
#
# Only the two programs are installed, and installing does not build the whole tree first
# (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY): build them, then package.

set(MORVANTA_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(MORVANTA_PACKAGE_CONTACT "morvanta maintainers <root@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

install(TARGETS morvanta morvanta-tool RUNTIME DESTINATION bin)
# Absolute destinations: the Debian layout, whatever CMAKE_INSTALL_PREFIX says.
install(FILES ${MORVANTA_PACKAGING_DIR}/config.yaml DESTINATION /etc/morvanta
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${MORVANTA_PACKAGING_DIR}/morvanta.service DESTINATION /lib/systemd/system)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

find_program(MORVANTA_DPKG dpkg)
if(MORVANTA_DPKG)
  execute_process(COMMAND ${MORVANTA_DPKG} --print-architecture
                  OUTPUT_VARIABLE MORVANTA_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT MORVANTA_DEB_ARCH)
  set(MORVANTA_DEB_ARCH amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvanta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MORVANTA_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "data-interface driver service for an industrial IoT platform")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MORVANTA_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The body under the summary line; CPack indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "morvanta keeps a gRPC link to the platform's driver service, polls the
platform's data interfaces on schedules, maps the JSON answers to device
points and publishes them on MQTT, RabbitMQ or Kafka. It runs as the
systemd service morvanta.service under the system user morvanta, with its
configuration in /etc/morvanta/config.yaml; morvanta-tool holds helpers for
people who configure the driver.")
# Library packages from dpkg-shlibdeps, plus what the maintainer scripts call.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${MORVANTA_PACKAGING_DIR}/debian/conffiles
    ${MORVANTA_PACKAGING_DIR}/debian/postinst
    ${MORVANTA_PACKAGING_DIR}/debian/prerm
    ${MORVANTA_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
