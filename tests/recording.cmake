# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Recording a session through the recorder library and replaying it in the
# stand-in.
pelora_py_test(test_recording_replay FILE test_recording_replay.py LOCK LABELS tsan)
set_property(TEST test_recording_replay APPEND PROPERTY ENVIRONMENT
  "PELORA_RECORDER_DIR=$<TARGET_FILE_DIR:QxScanCoreApiRecorder>"
  "PELORA_QXREC_SHOW=$<TARGET_FILE:qxrec-show>")
