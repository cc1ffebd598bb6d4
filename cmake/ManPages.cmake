# Manual pages, made at build time by help2man from each program's own --help and
# --version, with what --help does not say in packaging/man/PROGRAM.h2m: one source per
# page, and a page that cannot fall behind the program's options. gzip -9n, as Debian
# installs them; the date is the build's, or SOURCE_DATE_EPOCH's when it is set. Without
# help2man (or when cross-compiling) no pages are made.
find_program(NS_HELP2MAN help2man)

# ns_man_page(TARGET COMPONENT): TARGET.1.gz in man/man1 of COMPONENT.
function(ns_man_page target component)
  if(NOT NS_HELP2MAN OR CMAKE_CROSSCOMPILING OR NOT TARGET ${target})
    return()
  endif()
  set(include ${PROJECT_SOURCE_DIR}/packaging/man/${target}.h2m)
  set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${NS_HELP2MAN} --no-info --include=${include} --output=${page}
            $<TARGET_FILE:${target}>
    COMMAND gzip -9nf ${page}
    DEPENDS ${target} ${include}
    COMMENT "Manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page}.gz)
  include(GNUInstallDirs)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
