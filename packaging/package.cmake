# SPDX-License-Identifier: Zlib
# What is installed beside the program, compressed as Debian ships it, and the Debian
# packages that CPack builds from it (cpack -G DEB): flicker-test, the program alone, enough
# for a board that is only watched; flicker-test-report, the observers that say what the
# screen showed (Python, Pillow and the granted-surface shim), on top of it.

find_program(GZIP gzip REQUIRED)
set(CPACK_PACKAGE_NAME flicker-test)
set(REPORT_PACKAGE flicker-test-report)
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  message(FATAL_ERROR "the compiler names no multiarch directory: the shim's place in the package is unknown")
endif()
# Private to the package: the shim in its own library directory, the observers' Python in its own data directory.
set(REPORT_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/flicker-test)
set(REPORT_DATADIR ${CMAKE_INSTALL_DATAROOTDIR}/flicker-test)

# The manual page's date is the release's, from the changelog's trailer line.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX MATCH "([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9])" _ "${changelog_trailer}")
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months "${CMAKE_MATCH_2}" month)
if(month LESS 0 OR NOT year)
  message(FATAL_ERROR "packaging/changelog: no date in its trailer line '${changelog_trailer}'")
endif()
math(EXPR month "${month} + 1")
string(REGEX REPLACE "^([0-9])$" "0\\1" month "${month}")
string(REGEX REPLACE "^([0-9])$" "0\\1" day "${day}")
set(MAN_DATE "${year}-${month}-${day}")
configure_file(${CMAKE_SOURCE_DIR}/docs/flicker_test.1.in flicker_test.1 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/docs/${REPORT_PACKAGE}.1.in ${REPORT_PACKAGE}.1 @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/${REPORT_PACKAGE}.in ${REPORT_PACKAGE} @ONLY)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(REPORT_TREE ${CPACK_PACKAGING_INSTALL_PREFIX}/${REPORT_DATADIR}/harness)
configure_file(${CMAKE_CURRENT_LIST_DIR}/prerm.in report-control/prerm @ONLY)

# gzip -9n: no name or time stamp in the header, so the same input gives the same bytes.
set(compressed)
foreach(file ${CMAKE_CURRENT_BINARY_DIR}/flicker_test.1 ${CMAKE_CURRENT_BINARY_DIR}/${REPORT_PACKAGE}.1
    ${CMAKE_CURRENT_LIST_DIR}/changelog)
  get_filename_component(name ${file} NAME)
  add_custom_command(OUTPUT ${name}.gz
    COMMAND ${GZIP} -9n -c ${file} > ${name}.gz
    DEPENDS ${file} VERBATIM)
  list(APPEND compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/flicker_test.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT program)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/${REPORT_PACKAGE} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT report)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${REPORT_PACKAGE}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT report)
# The X and console observers' command lines and every layer under them, whole, so that a new
# module cannot be left out; the virtual machine (machine/, the command lines on it and its
# report's lines, judge/vmreport.py) and the tests' desktops and runner (desktop/) stay in the
# source tree.
install(FILES ${CMAKE_SOURCE_DIR}/harness/__init__.py ${CMAKE_SOURCE_DIR}/harness/command.py
  ${CMAKE_SOURCE_DIR}/harness/console.py ${CMAKE_SOURCE_DIR}/harness/x11.py
  ${CMAKE_SOURCE_DIR}/harness/arches.py ${CMAKE_SOURCE_DIR}/harness/arches.tsv ${CMAKE_SOURCE_DIR}/harness/tables.py
  DESTINATION ${REPORT_DATADIR}/harness COMPONENT report)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/harness/judge ${CMAKE_SOURCE_DIR}/harness/common
  ${CMAKE_SOURCE_DIR}/harness/guest ${CMAKE_SOURCE_DIR}/harness/xcapture
  DESTINATION ${REPORT_DATADIR}/harness COMPONENT report FILES_MATCHING PATTERN "*.py" PATTERN __pycache__ EXCLUDE
  PATTERN vmreport.py EXCLUDE)
install(TARGETS granted LIBRARY DESTINATION ${REPORT_LIBDIR} COMPONENT report)
foreach(component program report)
  set(package ${CPACK_PACKAGE_NAME})
  if(component STREQUAL report)
    set(package ${REPORT_PACKAGE})
  endif()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_VENDOR "flicker_test developers")
set(CPACK_PACKAGE_CONTACT "flicker_test developers <flicker-test@users.invalid>")
# Each package's description starts with its own synopsis: CPack would put a common one first.
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "watch how SDL 1.2 presents full-screen frames, with and without double buffering
flicker_test asks SDL 1.2 for an 800x600, 32 bits per pixel full-screen
surface in video memory, first single-buffered, then double-buffered, and
redraws a two-tone picture as fast as it can for five seconds each time.
The console tells the person watching to expect flicker in the first pass
and none in the second, and prints the frame rate of each pass.")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program report)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ${CPACK_PACKAGE_NAME})
set(CPACK_DEBIAN_REPORT_PACKAGE_NAME ${REPORT_PACKAGE})
set(CPACK_DEBIAN_REPORT_DESCRIPTION "report of what the screen showed while flicker_test ran
flicker-test-report runs flicker_test and watches the screen while it
draws: on an X display by sampling the screen, on a Linux console through
the display driver's frame CRCs in debugfs (vkms, for one). After the
program's lines it says per pass what SDL granted, how many samples caught
a frame being drawn and what that means, in English and, on request, as
JSON for a test lab; its exit status says whether the screen showed what
the grants predict.")
set(CPACK_DEBIAN_REPORT_PACKAGE_DEPENDS
  "${CPACK_PACKAGE_NAME} (= ${PROJECT_VERSION}), python3, python3-pil, fonts-dejavu-core")
# The X observer loads Xlib through ctypes, and RandR and XF86VidMode to give a display's mode
# back; a console has no use for them.
set(CPACK_DEBIAN_REPORT_PACKAGE_RECOMMENDS "libx11-6, libxrandr2, libxxf86vm1")
set(CPACK_DEBIAN_REPORT_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/report-control/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)  # maintainer scripts 0755, as lintian wants
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)  # the package's binary only; the build tree keeps its symbols
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps reads the target's libraries and their packages' shlibs and symbols from
  # the sysroot and its own dpkg database, with the target's objdump.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_SYSROOT}/usr/lib/${CROSS_TRIPLE} ${CMAKE_SYSROOT}/lib/${CROSS_TRIPLE})
  file(WRITE ${CMAKE_BINARY_DIR}/cpack-cross.cmake
    "set(ENV{DPKG_ADMINDIR} \"${CMAKE_SYSROOT}/var/lib/dpkg\")\nset(ENV{DEB_HOST_ARCH} ${DEBIAN_ARCH})\n")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack-cross.cmake)
endif()
include(CPack)
