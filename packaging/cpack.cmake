# The Debian package, built by `cpack -G DEB` in the build tree. Included last in this folder:
# every install rule of the program is known by then (app/ is added before packaging/); the
# caller includes CPack itself after its own install rules.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quavorin")
set(CPACK_PACKAGE_VENDOR "The Quavorin developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small jukebox for MIDI and karaoke files")
set(CPACK_PACKAGE_DESCRIPTION
    "Quavorin plays the MIDI (.mid) and karaoke MIDI (.kar) files of a folder's
immediate subfolders in random order, each once, one after another, through
the FluidSynth synthesizer and a General MIDI SoundFont. One small window
shows the progress of the playing track and offers skip, forward, restart,
stop and quit; a second window shows the words of karaoke files as they are
sung. Files opened from the file manager or the command line play at once,
and the desktop's media controls pause, seek and skip.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")

set(QUAVORIN_PACKAGE_MAINTAINER "The Quavorin developers <quavorin@example.org>" CACHE STRING
    "Maintainer field of the Debian package: Name <address>")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUAVORIN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# What no library link names: the platform plugin and the SoundFont are loaded at run time.
# Every General MIDI SoundFont package in Debian provides sf3-soundfont-gm and registers
# /usr/share/sounds/sf{2,3}/default-GM.sf{2,3}, where the synth looks first.
set(QUAVORIN_RUNTIME_DEPENDS
    "qt6-qpa-plugins, fluid-soundfont-gm | timgm6mb-soundfont | musescore-general-soundfont-small | sf3-soundfont-gm, fonts-liberation, fonts-dejavu-core, fonts-dejavu-extra, fonts-noto-color-emoji")
# The libraries come from dpkg-shlibdeps, with the versions their symbols need; named by hand
# only where it is missing. Each package appears once.
find_program(QUAVORIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUAVORIN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${QUAVORIN_RUNTIME_DEPENDS}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libqt6core6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6widgets6 (>= 6.4), libqt6dbus6 (>= 6.4), libfluidsynth3 (>= 2.2), libuchardet0, libebur128-1, ${QUAVORIN_RUNTIME_DEPENDS}")
endif()
