# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE): the
# .deb's Depends from dpkg-shlibdeps, run on the program as built with the
# override file that Packaging.cmake writes (see there for why).

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

find_program(VARNEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT VARNEL_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps is missing: install Debian's package 'dpkg-dev' (make package does)")
endif()
include(${CPACK_VARNEL_PROGRAM_FILE})

# dpkg-shlibdeps runs in a source tree of its own making: it wants a
# debian/control there, even an empty one.
file(REMOVE_RECURSE ${CPACK_VARNEL_SHLIBDEPS_DIR})
file(WRITE ${CPACK_VARNEL_SHLIBDEPS_DIR}/debian/control "")
execute_process(
  COMMAND ${VARNEL_DPKG_SHLIBDEPS} -O -L${CPACK_VARNEL_SHLIBS_OVERRIDE} ${VARNEL_PROGRAM}
  WORKING_DIRECTORY ${CPACK_VARNEL_SHLIBDEPS_DIR}
  OUTPUT_VARIABLE varnel_substvars
  ERROR_VARIABLE varnel_shlibdeps_errors
  RESULT_VARIABLE varnel_shlibdeps_status)
file(REMOVE_RECURSE ${CPACK_VARNEL_SHLIBDEPS_DIR})
if(NOT varnel_shlibdeps_status EQUAL 0 OR NOT varnel_substvars MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps found no Depends for ${VARNEL_PROGRAM}:\n${varnel_shlibdeps_errors}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
