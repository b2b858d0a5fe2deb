# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# The configuration tool orvanescan3config: command line, registration,
# model catalogue, diagnosis, logging switch, saved configurations.
pelora_py_test(test_tool_cli FILE test_tool_cli.py LOCK LABELS tsan)
pelora_py_test(test_tool_diag FILE test_tool_diag.py LOCK LABELS tsan)
pelora_py_test(test_tool_rewrite FILE test_tool_rewrite.py LOCK LABELS tsan)
pelora_py_test(test_tool_failures FILE test_tool_failures.py LOCK LABELS tsan)
pelora_py_test(test_tool_backend FILE test_tool_backend.py LOCK)
pelora_py_test(test_tool_safety FILE test_tool_safety.py LOCK TIMEOUT 900)
pelora_py_test(test_tool_agreement FILE test_tool_agreement.py LOCK)
# The parsers, linked with the scramble unit ahead of the backend's archive.
pelora_unit_test(test_tool_parsers SOURCES unit/test_tool_parsers.cpp ${PROJECT_SOURCE_DIR}/common/scramble.cpp
  ${PROJECT_SOURCE_DIR}/common/textin.cpp
  ${PROJECT_SOURCE_DIR}/common/netdevfile.cpp
  LABELS tsan LIBS orvanescan3config_core)
# The tool's list against the backend's on hand-edited files.
pelora_unit_test(test_tool_differential SOURCES unit/test_tool_differential.cpp ${PROJECT_SOURCE_DIR}/common/scramble.cpp
  ${PROJECT_SOURCE_DIR}/common/textin.cpp
  ${PROJECT_SOURCE_DIR}/common/netdevfile.cpp
  LOCK LABELS tsan LIBS orvanescan3config_core)
# Modes, links, whole reads, large files, safe text and messages of the administrator's files.
pelora_py_test(test_tool_files FILE test_tool_files.py LOCK TIMEOUT 1200)
# The network device file's reader against rewrites in place and their journals.
pelora_unit_test(test_tool_netdev_reads SOURCES unit/test_tool_netdev_reads.cpp LABELS tsan)
