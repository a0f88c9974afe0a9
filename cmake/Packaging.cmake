# Installation (cmake --install) and the Debian packages (cpack -G DEB).
#
# Two components, one Debian package each:
#   runtime  talvora-audio: both programs in bin, their manual pages in share/man/man1
#            (compressed, as Debian keeps them), the licence and changelog in share/doc
#   dev      libtalvora-client-dev: the client library for applications: its headers in
#            include/talvora, the static libraries, the CMake package (find_package(talvora
#            CONFIG), target talvora::client) and the pkg-config file talvora-client.pc
# resources/ (the macOS property list and entitlements) is not installed: nothing on
# Linux reads it.

# On Debian the library goes to the multiarch folder whatever the prefix (GNUInstallDirs
# chooses it for /usr only): the Debian package installs to /usr but is configured for
# /usr/local, and the compilers, pkg-config and CMake search lib/<multiarch> under both.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installed programs carry no symbols and the libraries no debugging information, as the
# Debian package's do: the build's are ten to twenty times the size. `cmake --install
# --strip` asks for it explicitly; this makes it the default. Packagers who split the
# debugging information off themselves turn it off. Sanitizer builds keep their symbols:
# the sanitizers' reports, and their suppressions, name functions.
if(TALVORA_SANITIZE)
  set(talvora_strip_default OFF)
else()
  set(talvora_strip_default ON)
endif()
option(TALVORA_INSTALL_STRIP "Strip what cmake --install installs, even without --strip" ${talvora_strip_default})
if(TALVORA_INSTALL_STRIP)
  install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP 1)\nendif()" ALL_COMPONENTS)
endif()

# The programs.
install(TARGETS talvora-audio talvora-record RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

set(talvora_man_pages)
foreach(page talvora-audio.1 talvora-record.1)
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  # -n: no name or time stamp inside, so that the same page gives the same bytes.
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/docs/man/${page} ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  list(APPEND talvora_man_pages ${compressed})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${talvora_man_pages})
install(FILES ${talvora_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

# The client library.
get_target_property(talvora_client_headers talvora_client TALVORA_PUBLIC_HEADERS)
foreach(header ${talvora_client_headers})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/talvora/${folder} COMPONENT dev)
endforeach()
install(TARGETS talvora_client talvora_protocol EXPORT talvoraTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# CMake never strips a static library (a full strip would take its symbol table); its
# debugging information and compiler notes can go, as Debian's own tools take them.
foreach(library talvora_client talvora_protocol)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment --enable-deterministic-archives
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${library}>\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT dev)
endforeach()

set(talvora_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/talvora)
install(EXPORT talvoraTargets NAMESPACE talvora:: DESTINATION ${talvora_cmake_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/talvoraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/talvoraConfig.cmake INSTALL_DESTINATION ${talvora_cmake_dir})
# 0.x: a new minor version may change the library's interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/talvoraConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/talvoraConfig.cmake ${PROJECT_BINARY_DIR}/talvoraConfigVersion.cmake
  DESTINATION ${talvora_cmake_dir} COMPONENT dev)

# The prefix is the one installed to, known only at install time (the Debian package is
# staged under DESTDIR for /usr; make install PREFIX=... chooses another): the file is
# configured here with a marker, and written with the prefix in its place.
set(talvora_pc_prefix "%INSTALL_PREFIX%")
configure_file(${PROJECT_SOURCE_DIR}/cmake/talvora-client.pc.in ${PROJECT_BINARY_DIR}/talvora-client.pc.in @ONLY)
install(CODE "file(READ \"${PROJECT_BINARY_DIR}/talvora-client.pc.in\" pc)
string(REPLACE \"%INSTALL_PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
set(pc_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/talvora-client.pc\")
message(STATUS \"Installing: \${pc_file}\")
file(WRITE \"\${pc_file}\" \"\${pc}\")" COMPONENT dev)

# The Debian packages.
set(CPACK_PACKAGE_NAME talvora-audio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "talvora Audio developers")
set(CPACK_PACKAGE_CONTACT "talvora Audio developers <developers@talvora.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries come from dpkg-shlibdeps (package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Each package's description: a synopsis, then paragraphs in lines of at most 72
# characters ("." for an empty line), shown as written.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME talvora-audio)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION sound)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "voice-note recorder with JSON events and on-device transcription\n"
  "talvora-audio records the microphone the sound server chooses (PulseAudio,\n"
  "or PipeWire's PulseAudio service) into an audio file for a parent\n"
  "program, which stops it through standard input and follows it through\n"
  "one JSON event per line, optionally with a transcript made on this\n"
  "computer. The recording is mono, with voice processing (high-pass\n"
  "filter, echo cancellation, noise suppression in strong noise).\n"
  ".\n"
  "The output file's extension picks the container: WAV, CAF, AIFF, W64 or\n"
  "RF64 as 32-bit float; FLAC, 24-bit; Ogg Opus; MP3.\n"
  "Compressed: FLAC level 5; Opus 40 kbit/s VBR; MP3 64 kbit/s CBR.\n"
  ".\n"
  "talvora-record is the same recorder at a terminal, with a live level\n"
  "meter.")
# The speech model is data read at run time, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "pocketsphinx-en-us")
# A sound server to record from; any that speaks the PulseAudio protocol will do.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtalvora-client-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
  "C++ client library for the talvora-audio voice-note recorder\n"
  "Runs talvora-audio as a child process, stops it, and hands its JSON\n"
  "events over as typed C++ values: the meter, warnings, errors and the\n"
  "finished recording with its transcript.\n"
  ".\n"
  "This package holds the headers (include/talvora), the static libraries,\n"
  "the CMake package (find_package(talvora CONFIG), target talvora::client)\n"
  "and the pkg-config file talvora-client.pc.")
# Applications built with it start talvora-audio at run time.
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "talvora-audio (= ${PROJECT_VERSION})")

# What Debian expects of every package: the licence in machine-readable form, and a
# changelog, in share/doc/<package>. The copyright file quotes LICENSE word for word.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE talvora_license_text)
string(FIND "${talvora_license_text}" "Permission is hereby granted" talvora_grant)
string(SUBSTRING "${talvora_license_text}" ${talvora_grant} -1 talvora_license_text)
string(STRIP "${talvora_license_text}" talvora_license_text)
string(REPLACE "\n\n" "\n.\n" talvora_license_text "${talvora_license_text}")
string(REPLACE "\n" "\n " talvora_license_text "${talvora_license_text}")
string(CONCAT talvora_copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: talvora-audio\n"
  "Upstream-Contact: ${CPACK_PACKAGE_CONTACT}\n"
  "\n"
  "Files: *\n"
  "Copyright: 2026 talvora Audio developers\n"
  "License: Expat\n"
  "Comment: The MIT licence (Expat is its name in Debian).\n"
  "\n"
  "License: Expat\n"
  " ${talvora_license_text}\n")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/copyright CONTENT "${talvora_copyright}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9 -n -k -f ${PROJECT_BINARY_DIR}/debian/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(component runtime dev)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()

include(CPack)
