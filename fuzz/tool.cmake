# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# The configuration tool's parsers: the network device file (read, listed,
# rewritten), model files, and the dispatch on a whole command line. The
# scramble and textin units are linked as objects, ahead of the archives.
foreach(t fuzz_tool_netdev fuzz_tool_modelfile fuzz_tool_argv fuzz_tool_roundtrip)
  pelora_fuzzer(${t} orvanescan3config_core)
  target_sources(${t} PRIVATE ${PROJECT_SOURCE_DIR}/common/scramble.cpp ${PROJECT_SOURCE_DIR}/common/textin.cpp
    ${PROJECT_SOURCE_DIR}/common/netdevfile.cpp)
endforeach()
