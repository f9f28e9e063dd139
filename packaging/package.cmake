# SPDX-License-Identifier: Zlib
# What is installed beside the program, compressed as Debian ships it, and the
# Debian package that CPack builds from it (cpack -G DEB).

find_program(GZIP gzip REQUIRED)
set(CPACK_PACKAGE_NAME flicker-test)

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

# gzip -9n: no name or time stamp in the header, so the same input gives the same bytes.
set(compressed)
foreach(file ${CMAKE_CURRENT_BINARY_DIR}/flicker_test.1 ${CMAKE_CURRENT_LIST_DIR}/changelog)
  get_filename_component(name ${file} NAME)
  add_custom_command(OUTPUT ${name}.gz
    COMMAND ${GZIP} -9n -c ${file} > ${name}.gz
    DEPENDS ${file} VERBATIM)
  list(APPEND compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/flicker_test.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})

set(CPACK_PACKAGE_VENDOR "flicker_test developers")
set(CPACK_PACKAGE_CONTACT "flicker_test developers <flicker-test@users.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watch how SDL 1.2 presents full-screen frames, with and without double buffering")
set(CPACK_PACKAGE_DESCRIPTION "flicker_test asks SDL 1.2 for an 800x600, 32 bits per pixel full-screen
surface in video memory, first single-buffered, then double-buffered, and
redraws a two-tone picture as fast as it can for five seconds each time.
The console tells the person watching to expect flicker in the first pass
and none in the second, and prints the frame rate of each pass.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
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
