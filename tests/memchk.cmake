# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# The harness's checks of every end-to-end run: the checked allocator's
# report and the stand-in's trace.
pelora_py_test(test_harness_checks FILE test_harness_checks.py LOCK)
