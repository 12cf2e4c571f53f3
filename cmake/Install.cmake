# Install rules.
#
# One set of install rules serves both `cmake --install` and the Debian
# package (debian/rules installs with them), so a file that a desktop needs
# cannot reach one and miss the other.

include(GNUInstallDirs)

# One id ties the desktop entry, the icon and the AppStream metainfo
# together: software centres find the entry through the metainfo's
# <launchable> and the icon through the entry's Icon key.
set(VARNEL_APP_ID org.varnel.engine)
set(VARNEL_PACKAGE_NAME varnel-engine)

# Debian wants every directory 0755 whatever the umask of whoever builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(VARNEL_DATA ${PROJECT_SOURCE_DIR}/data)
# The project is its own Debian upstream: its changelog and its
# machine-readable copyright are the Debian package's.
set(VARNEL_DEBIAN ${PROJECT_SOURCE_DIR}/debian)
set(VARNEL_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/packaging)
# Debian looks for these under the package's name, not the project's, so
# CMAKE_INSTALL_DOCDIR (share/doc/VarnelEngine) will not do.
set(VARNEL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VARNEL_PACKAGE_NAME})

configure_file(${VARNEL_DATA}/varnel-engine.1.in ${VARNEL_GENERATED}/varnel-engine.1 @ONLY)

# Debian wants manual pages and changelogs compressed at the highest level,
# and -n keeps gzip's name and time stamp out so rebuilds give equal bytes.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(VARNEL_COMPRESSED)
foreach(source IN ITEMS ${VARNEL_GENERATED}/varnel-engine.1 ${VARNEL_DEBIAN}/changelog)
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
install(FILES ${VARNEL_DEBIAN}/copyright ${VARNEL_GENERATED}/changelog.gz
        DESTINATION ${VARNEL_DOCDIR})
