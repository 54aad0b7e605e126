# Installing and packaging: boot, mkimage and bootnode with their manual pages
# (cmake --install), and a Debian package of the same through CPack (cpack -G DEB in the
# build folder). Tests, benchmarks and fuzzers are never installed.
include(GNUInstallDirs)

install(TARGETS boot mkimage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET bootnode)
  install(TARGETS bootnode RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(NOT WIN32)
  # The pages carry the version and the date of the build's configuration (or of
  # SOURCE_DATE_EPOCH).
  string(TIMESTAMP BOOT_MAN_DATE "%Y-%m-%d" UTC)
  set(pages boot mkimage)
  if(TARGET bootnode)
    list(APPEND pages bootnode)
  endif()
  foreach(page ${pages})
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.in ${PROJECT_BINARY_DIR}/man/${page}.1
      @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
endif()

set(CPACK_PACKAGE_NAME boot)
set(CPACK_PACKAGE_VENDOR "the boot authors")
set(CPACK_PACKAGE_CONTACT "the boot authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PIC18 firmware loader over serial, UDP and TCP")
set(CPACK_PACKAGE_DESCRIPTION
  "boot loads firmware into a PIC18 microcontroller through its resident bootloader, over a
serial line whose parity bit serves as a ninth (address) bit, as on an RS-485 bus, or over
UDP or TCP to a network gateway that carries the same bytes. The package also holds mkimage,
which makes boot images from a list of records, and bootnode, a simulated node to try boot,
a pipeline or a gateway without hardware.")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The dependencies are read off the installed binaries by dpkg-shlibdeps (dpkg-dev): the C
# library for all three, and the C++ runtime for mkimage and bootnode (boot links its own).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
