# What goes into the packages besides the programs and the man pages, and the
# packages themselves.
#
# Two components, installed together by `cmake --install` and made into two
# .deb packages: `scribelet` (the sidecar, its man page and the self-test's
# recording) and `devservice` (scribelet-devservice and its man page, with
# cpp-httplib's dependencies), each with the licence and the changelog.

# The licence in Debian's machine-readable form, and the changelog.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
scribelet_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${SCRIBELET_GENERATED_DIR}/changelog.gz)
set(package_docs ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${SCRIBELET_GENERATED_DIR}/changelog.gz)
install(FILES ${package_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT scribelet)
if(HTTPLIB_FOUND)
  install(FILES ${package_docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/scribelet-devservice COMPONENT devservice)
endif()
# The self-test's recording, found from the installed binary:
# <prefix>/bin/scribelet looks in <prefix>/share/scribelet.
install(FILES ${PROJECT_SOURCE_DIR}/testdata/sample.wav DESTINATION share/scribelet COMPONENT scribelet)

# Packages: `make package` (or cpack in the build folder) makes a .tar.gz of
# both components, and on Debian and Ubuntu a .deb of each, whose
# dependencies dpkg-shlibdeps works out from the binaries.
set(CPACK_PACKAGE_NAME scribelet)
set(CPACK_PACKAGE_VENDOR scribelet)
set(CPACK_PACKAGE_CONTACT "The scribelet authors <scribelet@example.com>")
# Each package's description: its summary line, then lines of at most 80
# characters, as Debian wants them.
set(CPACK_DEBIAN_SCRIBELET_DESCRIPTION [[
dictation sidecar between a desktop host and a remote dictation service
A desktop application starts scribelet as a child process and sends it one
JSON request per line; scribelet uploads the WAV recordings named in them to
a remote speech-to-text service and answers with the transcripts.

The package scribelet-devservice has a local stand-in for the service.]])
set(CPACK_DEBIAN_DEVSERVICE_DESCRIPTION [[
local stand-in for the dictation service that scribelet talks to
scribelet-devservice answers scribelet's health probes and uploads on the
local machine, for development and demos. It recognises no speech: the
transcript of an upload is a comment inside the WAV file or a given text. Its
web page shows every request as it arrives and sets the next replies and
faults.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR TGZ)
find_program(SCRIBELET_DPKG_DEB dpkg-deb)
if(SCRIBELET_DPKG_DEB)
  list(APPEND CPACK_GENERATOR DEB)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_SCRIBELET_PACKAGE_NAME scribelet)
set(CPACK_DEBIAN_DEVSERVICE_PACKAGE_NAME scribelet-devservice)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_SCRIBELET_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEVSERVICE_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps sees which functions of libcurl are called, not which
# options are set, so the floor is declared here, on the package that ships
# the libcurl linked against (libcurl4; libcurl3-gnutls for the GnuTLS build).
if(SCRIBELET_DPKG_DEB)
  set(SCRIBELET_LIBCURL_PACKAGE libcurl4)
  if(CURL_LIBRARY_RELEASE)
    file(REAL_PATH ${CURL_LIBRARY_RELEASE} libcurl_file)
    execute_process(COMMAND dpkg-query --search ${libcurl_file}
      OUTPUT_VARIABLE libcurl_owner RESULT_VARIABLE libcurl_owner_status ERROR_QUIET)
    if(libcurl_owner_status EQUAL 0 AND libcurl_owner MATCHES "^([^:, ]+)")
      set(SCRIBELET_LIBCURL_PACKAGE ${CMAKE_MATCH_1})
    endif()
  endif()
  set(CPACK_DEBIAN_SCRIBELET_PACKAGE_DEPENDS "${SCRIBELET_LIBCURL_PACKAGE} (>= ${SCRIBELET_MIN_LIBCURL})")
endif()
include(CPack)
