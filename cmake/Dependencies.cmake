# The libraries every folder draws on, found once.
find_package(PkgConfig REQUIRED)
# The oldest libcurl that knows every option the service client relies on
# (CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR came in 7.85.0). The
# client refuses to send anything when the libcurl it runs on refuses one.
set(SCRIBELET_MIN_LIBCURL 7.85.0)
find_package(CURL ${SCRIBELET_MIN_LIBCURL} REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# A shipped scribelet (SCRIBELET_SHIP, the `ship` preset) is copied into the
# host libraries' platform packages and must run on any desktop of its kind:
# {fmt} as headers only and utf8proc's static archive, so neither is needed
# where it runs. The C++ runtime is linked in by StandardSettings.cmake.
if(SCRIBELET_SHIP)
  set(SCRIBELET_FMT fmt::fmt-header-only)
  find_library(SCRIBELET_UTF8PROC_ARCHIVE NAMES libutf8proc.a HINTS ${UTF8PROC_LIBRARY_DIRS} REQUIRED NO_CACHE)
  add_library(scribelet_utf8proc INTERFACE)
  target_include_directories(scribelet_utf8proc INTERFACE ${UTF8PROC_INCLUDE_DIRS})
  target_link_libraries(scribelet_utf8proc INTERFACE ${SCRIBELET_UTF8PROC_ARCHIVE})
  set(SCRIBELET_UTF8PROC scribelet_utf8proc)
else()
  set(SCRIBELET_FMT fmt::fmt)
  set(SCRIBELET_UTF8PROC PkgConfig::UTF8PROC)
endif()

# cpp-httplib serves the dev service and the tests' fakes. Without it the
# dev service is left out; the tests need it.
pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
if(HTTPLIB_FOUND)
  find_package(ZLIB REQUIRED)
  find_package(Threads REQUIRED)
endif()
if(SCRIBELET_TESTS)
  if(NOT HTTPLIB_FOUND)
    message(FATAL_ERROR "the tests need cpp-httplib (scripts/install-deps.sh installs it)")
  endif()
  find_package(GTest REQUIRED)
  find_package(OpenSSL REQUIRED)
endif()
