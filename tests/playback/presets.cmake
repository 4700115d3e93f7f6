# Samples read per preset: no read while rendering, over the conformance files and fixtures.
quavorin_test(tst_presets SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_presets.cpp
  LIBS quavorin_playback_internal LABELS core TIMEOUT 300)
