# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# sane_init/sane_exit cycles of a long-running front end through SANE's dll
# backend: the growth of its RSS (bench/cycles_bench.py).
add_executable(init_cycles ${CMAKE_CURRENT_SOURCE_DIR}/init_cycles.cpp)
target_link_libraries(init_cycles PRIVATE ${CMAKE_DL_LIBS})
