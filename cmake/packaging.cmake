# The Debian package halvora_<version>_<arch>.deb, made by CPack from the install rules (cmake/install.cmake):
#   cpack --config <build>/CPackConfig.cmake      (scripts/package.sh builds the release configuration first)
# Library dependencies come from dpkg-shlibdeps; the maintainer scripts in packaging/debian/ create the group,
# enable, start and stop the unit, and purge the data folder.
find_program(TERVIK_DPKG dpkg)
set(_deb_arch amd64)
if(TERVIK_DPKG)
  execute_process(COMMAND ${TERVIK_DPKG} --print-architecture OUTPUT_VARIABLE _deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Halvora")
set(CPACK_PACKAGE_CONTACT "Halvora developers <packages@halvora.example>")
# The synopsis; the text below it is the extended description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "game-traffic accelerator: service, desktop client and benchmark")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Halvora recognises a running game, captures its UDP datagrams and carries them
through its own relays (a Noise UDP tunnel, QUIC datagrams and port-443
fallbacks), supervising the paths.
.
This package holds the service tervik-svc (a systemd unit), the desktop client
tervik-ui with its desktop entry and icon, and the benchmark tool tervik-bench.")
set(CPACK_DEBIAN_FILE_NAME "halvora_${PROJECT_VERSION}_${_deb_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# Only the package's own files: no source package, no component split.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

# Builds the package from this build's programs, installs it on the machine, runs the installed service once,
# removes and purges it. Root only (it skips otherwise). Alone: where systemd runs, the package starts the real
# unit, whose start clears capture state (cgroups are machine-wide) that a concurrent capture test may hold.
if(TERVIK_TESTS)
  set(_icon_svg 0)
  set(_icon_png 0)
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/icon/com.halvora.ui.svg)
    set(_icon_svg 1)
  endif()
  if(TARGET halvora_icon)
    set(_icon_png 1)
  endif()
  add_test(NAME package_install
           COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_VERSION}
                   ${_deb_arch} ${_icon_svg} ${_icon_png})
  set_tests_properties(package_install PROPERTIES RUN_SERIAL ON SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
