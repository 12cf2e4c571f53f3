# Install rules and the Debian package.
#
# One set of install rules serves both `cmake --install` and the .deb, so a
# file that a desktop needs cannot reach one and miss the other.

include(GNUInstallDirs)

# One id ties the desktop entry, the icon and the AppStream metainfo
# together: software centres find the entry through the metainfo's
# <launchable> and the icon through the entry's Icon key.
set(VARNEL_APP_ID org.varnel.engine)
set(VARNEL_PACKAGE_NAME varnel-engine)
set(VARNEL_CONTACT "Varnel Engine developers <dev@varnel.invalid>")

# Debian wants every directory 0755 whatever the umask of whoever builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(VARNEL_DATA ${PROJECT_SOURCE_DIR}/data)
set(VARNEL_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/packaging)
# Debian looks for these under the package's name, not the project's, so
# CMAKE_INSTALL_DOCDIR (share/doc/VarnelEngine) will not do.
set(VARNEL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VARNEL_PACKAGE_NAME})

# The Debian copyright file carries LICENSE's own words, so the two cannot
# drift apart.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE varnel_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" varnel_copyright_line "${varnel_license}")
string(FIND "${varnel_license}" "Permission is hereby granted" varnel_grant_start)
if(NOT varnel_copyright_line OR varnel_grant_start EQUAL -1)
  message(FATAL_ERROR "LICENSE no longer reads as the MIT licence this packaging expects")
endif()
set(VARNEL_COPYRIGHT "${CMAKE_MATCH_1}")
string(SUBSTRING "${varnel_license}" ${varnel_grant_start} -1 varnel_grant)
string(STRIP "${varnel_grant}" varnel_grant)
# Machine-readable copyright format: licence text indented one space, a
# blank line written as " .".
string(REPLACE "\n\n" "\n.\n" varnel_grant "${varnel_grant}")
string(REPLACE "\n" "\n " varnel_grant "${varnel_grant}")
set(VARNEL_LICENSE_TEXT " ${varnel_grant}")
configure_file(${VARNEL_DATA}/copyright.in ${VARNEL_GENERATED}/copyright @ONLY)
configure_file(${VARNEL_DATA}/varnel-engine.1.in ${VARNEL_GENERATED}/varnel-engine.1 @ONLY)

# Debian wants manual pages and changelogs compressed at the highest level,
# and -n keeps gzip's name and time stamp out so rebuilds give equal bytes.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(VARNEL_COMPRESSED)
foreach(source IN ITEMS ${VARNEL_GENERATED}/varnel-engine.1 ${VARNEL_DATA}/changelog)
  get_filename_component(name ${source} NAME)
  set(output ${VARNEL_GENERATED}/${name}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${VARNEL_GENERATED}/${name}.tmp
    COMMAND ${GZIP_EXECUTABLE} -9nf ${VARNEL_GENERATED}/${name}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${VARNEL_GENERATED}/${name}.tmp.gz ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND VARNEL_COMPRESSED ${output})
endforeach()
add_custom_target(varnel-compressed-docs ALL DEPENDS ${VARNEL_COMPRESSED})

install(TARGETS varnel-engine RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VARNEL_DATA}/${VARNEL_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VARNEL_DATA}/${VARNEL_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${VARNEL_DATA}/${VARNEL_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${VARNEL_GENERATED}/varnel-engine.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The version has no Debian revision, so Debian treats the package as native
# and wants changelog.gz rather than changelog.Debian.gz.
install(FILES ${VARNEL_GENERATED}/copyright ${VARNEL_GENERATED}/changelog.gz
        DESTINATION ${VARNEL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VARNEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Varnel Engine developers")
set(CPACK_PACKAGE_CONTACT "${VARNEL_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "interactive viewer of a square spinning over the world axes")
# CPack writes each line of this as one line of the control file's extended
# description, which lintian wants under 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Varnel Engine opens one window with an OpenGL 3.3 core context and draws\n"
  "a square with a white centre spinning about its vertical axis, over the\n"
  "red, green and blue world axes, under a fixed perspective camera. The W,\n"
  "A, S, D, Q and E keys move the square along the axes; Escape closes the\n"
  "window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARNEL_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is worked out by dpkg-shlibdeps from the libraries the binary really
# links, so it follows the build machine rather than a list kept by hand, with
# one exception. Debian 12 ships GLFW 3.3 twice, libglfw3 (X11) and
# libglfw3-wayland, which conflict and share the soname libglfw.so.3; the
# program runs unchanged on either, so the package accepts either, where
# dpkg-shlibdeps would name only the one on the build machine. (From Debian 13
# on, libglfw3 has both platforms and libglfw3-wayland leads to it.) That is Debian's override file for
# shared-library dependencies; cmake/DebianDepends.cmake runs dpkg-shlibdeps
# with it when cpack builds the package.
set(VARNEL_GLFW_DEPENDS "libglfw3 (>= ${VARNEL_GLFW_MINIMUM}) | libglfw3-wayland (>= ${VARNEL_GLFW_MINIMUM})")
set(CPACK_VARNEL_SHLIBS_OVERRIDE ${VARNEL_GENERATED}/shlibs.override)
file(WRITE ${CPACK_VARNEL_SHLIBS_OVERRIDE} "libglfw 3 ${VARNEL_GLFW_DEPENDS}\n")
set(CPACK_VARNEL_PROGRAM_FILE ${VARNEL_GENERATED}/program.cmake)
file(GENERATE OUTPUT ${CPACK_VARNEL_PROGRAM_FILE} CONTENT "set(VARNEL_PROGRAM \"$<TARGET_FILE:varnel-engine>\")\n")
set(CPACK_VARNEL_SHLIBDEPS_DIR ${VARNEL_GENERATED}/shlibdeps)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/DebianDepends.cmake)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Naming the component (every rule without COMPONENT is "Unspecified") makes
# CPack's staging install write install_manifest_Unspecified.txt, leaving
# alone the install_manifest.txt that a user's `cmake --install` wrote and
# needs to uninstall with.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")

include(CPack)
