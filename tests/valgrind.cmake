# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# valgrind memcheck of scanimage with the backend (plain builds only).
pelora_py_test(test_valgrind FILE test_valgrind.py LOCK LABELS "valgrind;nosan" TIMEOUT 900)
