# Where an installed Halvora puts its files, relative to the install prefix (the Debian package's is /usr):
#   sbin/tervik-svc                      the service: a system daemon, started by systemd, not by users
#   bin/tervik-ui, bin/tervik-bench      the desktop client and the benchmark
#   lib/systemd/system/tervik-svc.service, lib/sysusers.d/halvora.conf (group halvora)
#   share/applications/com.halvora.ui.desktop, share/icons/hicolor/{scalable,32x32}/apps/com.halvora.ui.*
#   share/man/man{1,8}/*, share/doc/halvora/{copyright,changelog.gz}
# Installing takes the programs as built (nothing is built first): build, then install or package.
include(GNUInstallDirs)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_pkg_out})

install(TARGETS tervik-svc RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS tervik-ui tervik-bench RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the service by its installed path, known only when installing: the package installs under /usr
# whatever prefix the build was configured with.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SBINDIR}")
  set(_unit_sbindir "${CMAKE_INSTALL_SBINDIR}")
else()
  set(_unit_sbindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}")
endif()
install(CODE "
  set(TERVIK_UNIT_SBINDIR \"${_unit_sbindir}\")
  configure_file(\"${_pkg_src}/tervik-svc.service.in\" \"${_pkg_out}/tervik-svc.service\" @ONLY)
")
install(FILES ${_pkg_out}/tervik-svc.service DESTINATION lib/systemd/system)
install(FILES ${_pkg_src}/halvora.sysusers DESTINATION lib/sysusers.d RENAME halvora.conf)

install(FILES ${_pkg_src}/com.halvora.ui.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The application icon: its drawing, and the 32 x 32 image the build renders from it.
if(EXISTS ${_pkg_src}/icon/com.halvora.ui.svg)
  install(FILES ${_pkg_src}/icon/com.halvora.ui.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
if(TARGET halvora_icon)
  install(FILES ${_pkg_out}/com.halvora.ui.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
endif()

# Manual pages and the changelog, compressed as Debian wants them (gzip -9n: no name or time stamp inside).
find_program(TERVIK_GZIP gzip REQUIRED)
function(_tervik_gzip source output)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND ${TERVIK_GZIP} -9nc ${source} OUTPUT_FILE ${output} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
foreach(_page tervik-ui.1 tervik-bench.1 tervik-svc.8)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" _section ${_page})
  _tervik_gzip(${_pkg_src}/man/${_page} ${_pkg_out}/${_page}.gz)
  install(FILES ${_pkg_out}/${_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
endforeach()
configure_file(${_pkg_src}/debian/changelog.in ${_pkg_out}/changelog @ONLY)
_tervik_gzip(${_pkg_out}/changelog ${_pkg_out}/changelog.gz)
install(FILES ${_pkg_src}/debian/copyright ${_pkg_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
