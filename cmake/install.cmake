# What `cmake --install` puts in place, and the version file the packaging script reads.
# Included at the end of the top CMakeLists.txt; refers to the programs by target name.

# The version of this build, for scripts/package.sh: one line, e.g. "1.6".
file(WRITE ${CMAKE_BINARY_DIR}/quorvane-version.txt "${PROJECT_VERSION}\n")

if(WIN32)
  # The Windows programs are shipped as they are built (scripts/package.sh zips them).
  return()
endif()

include(GNUInstallDirs)

install(TARGETS quorvane_relay quorvane_relay_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page, with this build's version in its header. It documents quorvane_relay_sim too.
configure_file(${PROJECT_SOURCE_DIR}/packaging/quorvane_relay.1
  ${CMAKE_BINARY_DIR}/man/quorvane_relay.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/man/quorvane_relay.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The headless service: a template unit whose instance is the gadget name filter.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/quorvane-relay@.service
  DESTINATION lib/systemd/system)

install(FILES ${PROJECT_SOURCE_DIR}/docs/linux-bluez.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvane-relay)
