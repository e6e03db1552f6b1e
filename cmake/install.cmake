# Install rules and packages of the kit.
#
# Linux (`cmake --install`, CPack DEB):
#   bin/                         the four programs, kit-log, kit-station and kit-instrument
#   share/serialkit/examples/    one station ini per program (what kit-station copies)
#   share/serialkit/simulators/  the simulated instrument and the listening line
#                                (with the pseudo-terminal module they share)
#                                (run by kit-instrument)
#   share/doc/serialkit/         README.md with its pictures (docs/), copyright,
#                                changelog.gz (optional: images that leave out
#                                /usr/share/doc still have everything above)
#   share/man/man1/              one manual page per program and per command
# Windows (CPack ZIP), one folder to unpack anywhere:
#   the four .exe, kit-log.exe, README.txt, LICENSE.txt, CHANGELOG.txt,
#   examples/*.ini with Windows port names, CR LF line ends; kit-instrument and
#   simulators/ (they need a POSIX system: they make pseudo-terminals, for
#   Wine's COM links)
#
# The programs are installed only where the build makes them (guarded by
# if(TARGET ...)), so the rules hold for a build that makes only libraries.

include(GNUInstallDirs)

set(KIT_PACKAGE serialkit)
set(KIT_VERSION ${PROJECT_VERSION})
set(KIT_PROGRAMS Tarvik20191117 Tarvik20170104 Pelmar20190524 Dorvel20161004)
set(KIT_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${KIT_PACKAGE})
set(KIT_DATADIR ${CMAKE_INSTALL_DATADIR}/${KIT_PACKAGE})
set(KIT_CONTACT "serial kit team <serialkit@example.net>")

# Writes `in` to `out` with every line ending in CR LF, whatever the source
# held (LF, CR LF or a lone CR), optionally with /dev/ttyUSBn replaced by the
# Windows port names. Runs at configure time; the source is watched.
function(kit_crlf_copy in out windows_ports)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in})
  file(READ ${in} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\r" "\n" text "${text}")
  if(windows_ports)
    string(REPLACE "/dev/ttyUSB0" "COM3" text "${text}")
    string(REPLACE "/dev/ttyUSB1" "COM4" text "${text}")
  endif()
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${out} "${text}")
endfunction()

set(kit_installed_programs)
foreach(p IN LISTS KIT_PROGRAMS)
  if(TARGET ${p})
    list(APPEND kit_installed_programs ${p})
  endif()
endforeach()

# kit-log, the tool that reads the logs, goes beside the programs.
if(TARGET kit-log)
  list(APPEND kit_installed_programs kit-log)
endif()

if(WIN32)
  # The zip is one flat folder: the programs at the top, where a station can
  # be made by copying one .exe and its ini file into a folder of its own.
  if(kit_installed_programs)
    install(TARGETS ${kit_installed_programs} RUNTIME DESTINATION .)
  endif()
  set(stage ${CMAKE_BINARY_DIR}/package-files)
  foreach(p IN LISTS KIT_PROGRAMS)
    kit_crlf_copy(${CMAKE_CURRENT_SOURCE_DIR}/examples/${p}.ini ${stage}/examples/${p}.ini ON)
    install(FILES ${stage}/examples/${p}.ini DESTINATION examples)
  endforeach()
  kit_crlf_copy(${CMAKE_CURRENT_SOURCE_DIR}/packaging/README-windows.txt ${stage}/README.txt OFF)
  kit_crlf_copy(${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${stage}/LICENSE.txt OFF)
  kit_crlf_copy(${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md ${stage}/CHANGELOG.txt OFF)
  install(FILES ${stage}/README.txt ${stage}/LICENSE.txt ${stage}/CHANGELOG.txt DESTINATION .)
  install(PROGRAMS tools/kit-instrument DESTINATION .)
  install(PROGRAMS tools/instrument.py tools/echo_sink.py DESTINATION simulators)
  install(FILES tools/ptyline.py DESTINATION simulators)
else()
  if(kit_installed_programs)
    install(TARGETS ${kit_installed_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # Stripped as Debian strips programs: the symbols, and the compiler's
    # .comment and the .note sections with them.
    find_program(KIT_STRIP NAMES strip REQUIRED)
    foreach(p IN LISTS kit_installed_programs)
      install(CODE "execute_process(COMMAND \"${KIT_STRIP}\" --remove-section=.comment
                      --remove-section=.note --strip-unneeded
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${p}\"
                      COMMAND_ERROR_IS_FATAL ANY)")
    endforeach()
  endif()
  install(PROGRAMS tools/kit-station tools/kit-instrument DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(PROGRAMS tools/instrument.py tools/echo_sink.py DESTINATION ${KIT_DATADIR}/simulators)
  install(FILES tools/ptyline.py DESTINATION ${KIT_DATADIR}/simulators)
  foreach(p IN LISTS KIT_PROGRAMS)
    install(FILES examples/${p}.ini DESTINATION ${KIT_DATADIR}/examples)
  endforeach()
  install(FILES README.md DESTINATION ${KIT_DOCDIR})
  install(FILES docs/byte-road.svg docs/demo.svg docs/kitlog-plot.svg DESTINATION ${KIT_DOCDIR}/docs)
  install(FILES packaging/copyright DESTINATION ${KIT_DOCDIR})
  # The changelog as Debian keeps it: CHANGELOG.md in the Debian changelog
  # form, as changelog.gz (no time stamp in the gzip header, so that a
  # rebuild gives the same file).
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md
               ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian_changelog.py)
  execute_process(COMMAND ${Python3_EXECUTABLE}
                          ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian_changelog.py
                          ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md ${KIT_PACKAGE}
                          "${KIT_CONTACT}" ${CMAKE_BINARY_DIR}/changelog
                          --version ${KIT_VERSION}
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/changelog
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${KIT_DOCDIR})

  # Manual pages: man/NAME.1.in with the shared parts (man/*.roff) put in
  # where @KIT_MAN_...@ stands, made at configure time by configure_file.
  file(GLOB kit_man_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/*.roff)
  foreach(part IN LISTS kit_man_parts)
    get_filename_component(n ${part} NAME_WE)
    string(TOUPPER "KIT_MAN_${n}" var)
    string(REPLACE "-" "_" var "${var}")
    file(READ ${part} text)
    string(STRIP "${text}" ${var})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${part})
  endforeach()
  set(KIT_MAN_SEE_ALSO_TEXT "${KIT_MAN_SEE_ALSO}")
  set(KIT_MAN_VERSION ${KIT_VERSION})
  file(GLOB kit_man_pages CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/*.1.in)
  foreach(page IN LISTS kit_man_pages)
    get_filename_component(n ${page} NAME)
    string(REGEX REPLACE "\\.in$" "" n "${n}")
    # SEE ALSO: every other page of the kit, then the shared text.
    string(REGEX REPLACE "\\.1$" "" self "${n}")
    set(others)
    foreach(other IN ITEMS ${KIT_PROGRAMS} kit-log kit-station kit-instrument)
      if(NOT other STREQUAL self)
        string(REPLACE "-" "\\-" roff_name "${other}")
        list(APPEND others ".BR ${roff_name} (1)")
      endif()
    endforeach()
    list(JOIN others ",\n" KIT_MAN_SEE_ALSO)
    set(KIT_MAN_SEE_ALSO ".SH SEE ALSO\n${KIT_MAN_SEE_ALSO}.\n${KIT_MAN_SEE_ALSO_TEXT}")
    configure_file(${page} ${CMAKE_BINARY_DIR}/man/${n} @ONLY)
    # Installed compressed, as Debian keeps manual pages (best compression, no
    # time stamp in the header, so that a rebuild gives the same file).
    execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/man/${n}
                    OUTPUT_FILE ${CMAKE_BINARY_DIR}/man/${n}.gz COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${CMAKE_BINARY_DIR}/man/${n}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
endif()

# Packages: `cpack` in the build folder (tools/kit-package makes both).
set(CPACK_PACKAGE_NAME ${KIT_PACKAGE})
set(CPACK_PACKAGE_VERSION ${KIT_VERSION})
set(CPACK_PACKAGE_VENDOR "serial kit team")
set(CPACK_PACKAGE_CONTACT "${KIT_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial-line loggers, counter message generator and counter relay")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
if(WIN32)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION comm)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # kit-instrument and its simulators are Python; the rest comes from shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Four console programs for serial-line work with instruments.\nTarvik20191117 and Tarvik20170104 capture a serial line into stamped log files\n(the first also forwards every byte to an echo port), Pelmar20190524 sends\nstamped counter messages on keys, Dorvel20161004 initialises a counter device\nand relays what it sends. kit-station makes a station folder for one program;\nkit-log prints the logs as records (CSV, JSON lines, raw), merges stations,\ncounts and plots them; kit-instrument simulates an instrument, to try a\nstation without hardware.")
endif()
include(CPack)
