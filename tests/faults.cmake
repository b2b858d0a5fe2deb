# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Fault injection with the stand-in library: a table of faults and what the
# front end sees, with no hang, no leak and a working next scan.
pelora_py_test(test_faults FILE test_faults.py LOCK LABELS tsan TIMEOUT 900)
