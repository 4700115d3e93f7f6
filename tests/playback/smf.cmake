quavorin_test(tst_smf SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_smf.cpp LIBS quavorin_playback LABELS core TIMEOUT 60)
