quavorin_test(tst_progress SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_progress.cpp LIBS quavorin_playback LABELS core TIMEOUT 30)
