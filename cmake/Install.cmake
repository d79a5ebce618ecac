# Installs the programs, their manual pages and the tavcommn library with a CMake
# package (find_package(tavcommn CONFIG) -> tavcommn::tavcommn) and a
# pkg-config file; packages them with CPack as a .deb and a .tar.gz, or for
# Windows as a .zip.
include(CMakePackageConfigHelpers)

foreach(program IN LISTS ZELVORIN_PROGRAMS)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(man/${program}.1.in ${PROJECT_BINARY_DIR}/${program}.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# Windows has no man: the pages go into the zip as plain text as well.
if(WIN32)
  find_program(GROFF_PROGRAM groff)
  if(NOT GROFF_PROGRAM)
    message(FATAL_ERROR "groff is needed to render the manual pages as text (Debian: groff-base)")
  endif()
  foreach(program IN LISTS ZELVORIN_PROGRAMS)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${program}.txt
                       COMMAND ${GROFF_PROGRAM} -t -man -Tascii -P-c -P-b -P-o -P-u ${PROJECT_BINARY_DIR}/${program}.1
                               > ${PROJECT_BINARY_DIR}/${program}.txt
                       DEPENDS ${PROJECT_BINARY_DIR}/${program}.1 VERBATIM)
    list(APPEND MANUAL_TEXTS ${PROJECT_BINARY_DIR}/${program}.txt)
  endforeach()
  add_custom_target(manual_texts ALL DEPENDS ${MANUAL_TEXTS})
  install(FILES ${MANUAL_TEXTS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Bash completion, a file named after each program where bash-completion
# loads it on demand: its completionsdir, under the install prefix when it
# lies under bash-completion's own, else share/bash-completion/completions.
if(NOT WIN32)
  set(BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(BASH_COMPLETION_SYSTEM_DIR bash-completion completionsdir)
    pkg_get_variable(BASH_COMPLETION_PREFIX bash-completion prefix)
  endif()
  if(BASH_COMPLETION_SYSTEM_DIR AND BASH_COMPLETION_PREFIX)
    string(LENGTH "${BASH_COMPLETION_PREFIX}/" prefix_length)
    string(SUBSTRING "${BASH_COMPLETION_SYSTEM_DIR}" 0 ${prefix_length} system_head)
    if(system_head STREQUAL "${BASH_COMPLETION_PREFIX}/")
      string(SUBSTRING "${BASH_COMPLETION_SYSTEM_DIR}" ${prefix_length} -1 BASH_COMPLETION_DIR)
    else()
      set(BASH_COMPLETION_DIR ${BASH_COMPLETION_SYSTEM_DIR})
    endif()
  endif()
  foreach(program IN LISTS ZELVORIN_PROGRAMS)
    install(FILES completions/zelvorin.bash DESTINATION ${BASH_COMPLETION_DIR} RENAME ${program})
  endforeach()
endif()

if(TARGET tavcommn_dll)
  install(TARGETS tavcommn_dll RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(TARGETS tavcommn EXPORT tavcommnTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(TAVCOMMN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavcommn)
install(EXPORT tavcommnTargets NAMESPACE tavcommn:: DESTINATION ${TAVCOMMN_CMAKE_DIR})
configure_package_config_file(cmake/tavcommnConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/tavcommnConfig.cmake
                              INSTALL_DESTINATION ${TAVCOMMN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tavcommnConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavcommnConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/tavcommnConfigVersion.cmake
        DESTINATION ${TAVCOMMN_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so that it holds under
# any prefix given at install time.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" PC_UP "${PC_UP}")
  set(PC_PREFIX "\${pcfiledir}/${PC_UP}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(PC_LIBDIR "\${exec_prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/tavcommn.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tavcommn.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavcommn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_PACKAGE_NAME zelvorin)
set(CPACK_PACKAGE_VENDOR "zelvorin")
set(CPACK_PACKAGE_CONTACT "zelvorin developers <zelvorin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "split a file of Mega Drive palettes into RGB palette files")
set(CPACK_PACKAGE_DESCRIPTION
    "zelvorin decodes up to 128 16-colour Sega Mega Drive palettes from a file and writes each as a 48-byte RGB palette file; palsheet draws them as a BMP picture of swatches, and palconv converts them to and from the palette formats of editors. The package also holds the tavcommn library of file helpers, with its header, CMake package and pkg-config file.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64")
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
