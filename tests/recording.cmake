# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Recording a session through the recorder library and replaying it in the
# stand-in.
pelora_py_test(test_recording_replay FILE test_recording_replay.py LOCK LABELS tsan)
set_property(TEST test_recording_replay APPEND PROPERTY ENVIRONMENT
  "PELORA_RECORDER_DIR=$<TARGET_FILE_DIR:QxScanCoreApiRecorder>"
  "PELORA_QXREC_SHOW=$<TARGET_FILE:qxrec-show>"
  "PELORA_QXREC_STRIP=$<TARGET_FILE:qxrec-strip>")

# A misbehaving maker's library around the stand-in, for the recordings of
# failing sessions: libQxScanCoreApi.so.3 in a folder of its own.
add_library(QxScanCoreApiBuggy SHARED rigs/buggy_qxsim.cpp)
target_include_directories(QxScanCoreApiBuggy PRIVATE ${PROJECT_SOURCE_DIR}/backend)
target_link_libraries(QxScanCoreApiBuggy PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(QxScanCoreApiBuggy PROPERTIES
  OUTPUT_NAME QxScanCoreApi
  VERSION 3
  SOVERSION 3
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/buggy)

pelora_py_test(test_recording_faults FILE test_recording_faults.py LOCK LABELS tsan TIMEOUT 900)
set_property(TEST test_recording_faults APPEND PROPERTY ENVIRONMENT
  "PELORA_RECORDER_DIR=$<TARGET_FILE_DIR:QxScanCoreApiRecorder>"
  "PELORA_BUGGY_DIR=$<TARGET_FILE_DIR:QxScanCoreApiBuggy>"
  "PELORA_QXREC_SHOW=$<TARGET_FILE:qxrec-show>"
  "PELORA_QXREC_STRIP=$<TARGET_FILE:qxrec-strip>")

# The corpus of recorded sessions (tests/recordings/), each replayed through
# its front end against its expectation.
pelora_py_test(test_recording_corpus FILE test_recording_corpus.py LOCK LABELS tsan TIMEOUT 600)

# record.py --add refuses a recording of the pages' sizes only.
pelora_py_test(test_recording_add FILE test_recording_add.py)
set_property(TEST test_recording_add APPEND PROPERTY ENVIRONMENT "PELORA_QXREC_STRIP=$<TARGET_FILE:qxrec-strip>")

# One session per process and file, files the recorder did not make left
# alone, end records at exit and SIGTERM, forked children.
pelora_py_test(test_recording_sessions FILE test_recording_sessions.py LOCK LABELS tsan TIMEOUT 600)
set_property(TEST test_recording_sessions APPEND PROPERTY ENVIRONMENT
  "PELORA_RECORDER_DIR=$<TARGET_FILE_DIR:QxScanCoreApiRecorder>"
  "PELORA_QXREC_SHOW=$<TARGET_FILE:qxrec-show>"
  "PELORA_QXREC_STRIP=$<TARGET_FILE:qxrec-strip>")

# Damaged recordings: every single-byte change named, sizes, large pages.
pelora_py_test(test_recording_damage FILE test_recording_damage.py LABELS tsan TIMEOUT 900)
set_property(TEST test_recording_damage APPEND PROPERTY ENVIRONMENT
  "PELORA_QXREC_SHOW=$<TARGET_FILE:qxrec-show>"
  "PELORA_QXREC_STRIP=$<TARGET_FILE:qxrec-strip>")
