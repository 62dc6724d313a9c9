# Helpers for what is installed.

# A program in bin/. A stripped install (cpack, cmake --install --strip) also
# drops the compiler's notes in .comment, which the program does not need.
function(scribelet_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION bin)
  if(NOT APPLE AND CMAKE_OBJCOPY)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/$<TARGET_FILE_NAME:${target}>\" COMMAND_ERROR_IS_FATAL ANY)
endif()")
  endif()
endfunction()

# The man pages and the Debian changelog are installed gzip-compressed, as
# Debian has them; -n leaves out name and time, so the same text always gives
# the same bytes.
find_program(SCRIBELET_GZIP gzip REQUIRED)
function(scribelet_gzip source target)
  execute_process(COMMAND ${SCRIBELET_GZIP} -9nc ${source} OUTPUT_FILE ${target} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
