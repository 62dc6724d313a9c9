# What goes into the packages besides the programs and the man pages, and the
# packages themselves.

# The licence in Debian's machine-readable form, and the changelog.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
scribelet_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${SCRIBELET_GENERATED_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${SCRIBELET_GENERATED_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The self-test's recording, found from the installed binary:
# <prefix>/bin/scribelet looks in <prefix>/share/scribelet.
install(FILES ${PROJECT_SOURCE_DIR}/testdata/sample.wav DESTINATION share/scribelet)

# Packages: `make package` (or cpack in the build folder) makes a .tar.gz,
# and on Debian and Ubuntu a .deb whose dependencies dpkg-shlibdeps works out
# from the binaries.
set(CPACK_PACKAGE_NAME scribelet)
set(CPACK_PACKAGE_VENDOR scribelet)
set(CPACK_PACKAGE_CONTACT "The scribelet authors <scribelet@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dictation sidecar between a desktop host and a remote dictation service")
# Lines of at most 80 characters, as Debian wants them in the description.
set(CPACK_PACKAGE_DESCRIPTION [[
A desktop application starts scribelet as a child process and sends it one
JSON request per line; scribelet uploads the WAV recordings named in them to
a remote speech-to-text service and answers with the transcripts.

Comes with scribelet-devservice, a local stand-in for the service that
recognises no speech.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR TGZ)
find_program(SCRIBELET_DPKG_DEB dpkg-deb)
if(SCRIBELET_DPKG_DEB)
  list(APPEND CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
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
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${SCRIBELET_LIBCURL_PACKAGE} (>= ${SCRIBELET_MIN_LIBCURL})")
endif()
include(CPack)
