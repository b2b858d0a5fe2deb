# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Backend spine: entry points, settings, log, allocator, SANE support routines.
pelora_unit_test(test_spine_settings SOURCES unit/test_spine_settings.cpp LOCK)
pelora_unit_test(test_spine_textin SOURCES unit/test_spine_textin.cpp LOCK)
pelora_unit_test(test_spine_bugchk SOURCES unit/test_spine_bugchk.cpp LOCK LIBS GTest::gmock LABELS tsan)
pelora_unit_test(test_spine_sanei SOURCES unit/test_spine_sanei.cpp LOCK LIBS GTest::gmock)
pelora_py_test(test_spine_entry FILE test_spine_entry.py LOCK LABELS tsan)
pelora_py_test(test_spine_settings_lines FILE test_spine_settings_lines.py LOCK)
