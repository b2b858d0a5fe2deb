# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# The documented commands: every command block of the README, bench/README.md
# and docs/*.md marked runnable runs as written in a scratch copy of the
# clone, which builds its own trees (the demonstration, the benchmarks).
# Not in the sanitizer trees: the blocks build and run plain trees of their
# own.
pelora_py_test(test_docs_commands FILE test_docs_commands.py LABELS docs nosan TIMEOUT 2400)
# The manual pages as installed: rendering, sections, the supported hardware.
pelora_py_test(test_docs_manpages FILE test_docs_manpages.py LABELS docs)
# The lists the documentation keeps of settings keys, fuzz targets and the
# tool's options, compared with the code.
pelora_py_test(test_docs_drift FILE test_docs_drift.py LABELS docs)
