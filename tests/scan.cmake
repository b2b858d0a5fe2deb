# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# The scan engine: page list, job start, reader thread, raster conversion,
# start/read/cancel; end to end through scanimage against the stand-in.
pelora_unit_test(test_scan_pagelink SOURCES unit/test_scan_pagelink.cpp LABELS tsan)
# Jobs through the entry points: unoffered sources, push-scan source switch,
# the reader's bounds on a stalled library.
pelora_unit_test(test_scan_job SOURCES unit/test_scan_job.cpp LOCK LABELS tsan LIBS ${CMAKE_DL_LIBS})

# A small front end over the SANE entry points for multi-job, multi-handle
# and cancel scenarios in one process.
add_executable(scan_driver rigs/scan_driver.cpp)
target_link_libraries(scan_driver PRIVATE sane-pelora1)
# The same with test hooks (shortened bounds), linked with the static archive.
add_executable(scan_driver_hooks rigs/scan_driver.cpp)
target_compile_definitions(scan_driver_hooks PRIVATE SCAN_DRIVER_HOOKS)
target_link_libraries(scan_driver_hooks PRIVATE pelora1_static)

# scanimage through the dll meta-backend against the stand-in library.
pelora_py_test(test_scan_scanimage FILE test_scan_scanimage.py LOCK LABELS tsan TIMEOUT 1500)

# Cancel (SIGINT to scanimage, stalled library), several jobs and handles in
# one process (scan_driver).
pelora_py_test(test_scan_cancel FILE test_scan_cancel.py LOCK LABELS tsan TIMEOUT 900)

# A front end slower than the scanner: the pages held, their order, and a
# cancel while the reader holds back (scan_driver).
pelora_py_test(test_scan_backpressure FILE test_scan_backpressure.py LOCK LABELS tsan TIMEOUT 300)
