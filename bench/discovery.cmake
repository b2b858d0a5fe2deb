# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Discovery benchmark: sane_init time against the size of its inputs.
pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
if(UMOCKDEV_FOUND)
  add_executable(discovery_bench discovery_bench.cpp)
  target_link_libraries(discovery_bench PRIVATE pelora1_static PkgConfig::UMOCKDEV)
endif()
