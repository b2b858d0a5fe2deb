# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Read path: sane_read against the stand-in scan-core library, as a ratio to
# memcpy (see bench/README.md).
add_executable(read_bench ${CMAKE_CURRENT_SOURCE_DIR}/read_bench.cpp)
target_link_libraries(read_bench PRIVATE sane-pelora1 ${CMAKE_DL_LIBS})
target_include_directories(read_bench PRIVATE ${PROJECT_SOURCE_DIR}/backend)
target_compile_definitions(read_bench PRIVATE PELORA_SCANCORE_PATH="$<TARGET_FILE:QxScanCoreApi>")
add_dependencies(read_bench QxScanCoreApi)
