# The playback device: the real synth rendering into memory, and once through a real audio server.
quavorin_test(tst_mmc SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mmc.cpp
  LIBS quavorin_playback LABELS core TIMEOUT 120)
quavorin_test(tst_mmcaudio SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mmcaudio.cpp
  LIBS quavorin_playback LABELS audio TIMEOUT 120)
