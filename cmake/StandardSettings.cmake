# What every target of the project is built with.
#
#   scribelet_warnings  the warnings, as errors with SCRIBELET_WERROR
#   scribelet_standard  those warnings and the libraries the product uses;
#                       the core, its tests and the fuzz targets all link it,
#                       so a new dependency reaches each of them at once

add_library(scribelet_warnings INTERFACE)
target_compile_options(scribelet_warnings INTERFACE -Wall -Wextra -Wpedantic $<$<BOOL:${SCRIBELET_WERROR}>:-Werror>)

add_library(scribelet_standard INTERFACE)
target_link_libraries(scribelet_standard INTERFACE
  scribelet_warnings CURL::libcurl nlohmann_json::nlohmann_json ${SCRIBELET_FMT} ${SCRIBELET_UTF8PROC})
# macOS always has its C++ runtime; elsewhere a shipped build carries its own.
if(SCRIBELET_SHIP AND NOT APPLE)
  target_link_options(scribelet_standard INTERFACE -static-libstdc++ -static-libgcc)
endif()

# Release builds, and so the packages, are hardened as Debian builds its own:
# checked buffer functions, stack canaries, and a read-only relocation table
# bound at start. Sanitizer and fuzz builds go without: the checked functions
# would stand between the sanitizers and the calls they watch. `hardened` is
# what the package test is told.
set(release_build "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
set(hardened "$<BOOL:0>")
if(NOT SCRIBELET_FUZZ AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(hardened "${release_build}")
  add_compile_options("$<${release_build}:-U_FORTIFY_SOURCE>" "$<${release_build}:-D_FORTIFY_SOURCE=2>"
                      "$<${release_build}:-fstack-protector-strong>")
  if(NOT APPLE)
    add_link_options("$<${release_build}:-Wl,-z,relro,-z,now>")
  endif()
endif()
