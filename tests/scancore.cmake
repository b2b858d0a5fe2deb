# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# The simulated scan-core library: its table, profiles, jobs, trace checks
# and the expected-image program. Temporary files live in the build tree.
pelora_unit_test(test_scancore SOURCES unit/test_scancore.cpp LABELS tsan LIBS ${CMAKE_DL_LIBS} Threads::Threads)
add_dependencies(test_scancore QxScanCoreApi QxScanCoreApiNoFactory qxsim-expect)
pelora_py_test(test_scancore_scanimage FILE test_scancore_scanimage.py LOCK LABELS tsan)
