# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""Configures and builds a tree of this source with the real paths
(PELORA_ROOT empty) for the installation and package tests."""
import os
import unittest

import packaging_support as ps
import harness


class BuildTree(unittest.TestCase):
    def test_build(self):
        marker = os.path.join(ps.PKG_TREE, ".pelora-pkgtree-built")
        if os.path.exists(marker):
            os.remove(marker)
        ps.run(["cmake", "-S", harness.SOURCE, "-B", ps.PKG_TREE, "-G", "Ninja",
                # As the README builds the packages.
                "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                "-DCMAKE_INSTALL_PREFIX=/usr",
                "-DPELORA_ROOT=", "-DPELORA_SANITIZE=",
                "-DPELORA_BUILD_TESTS=OFF", "-DPELORA_BUILD_BENCH=OFF"])
        ps.run(["cmake", "--build", ps.PKG_TREE, "-j", "4"], timeout=1100)
        open(marker, "w").close()
