# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Installation, Debian packages, manual pages and the SANE front ends.

pelora_py_test(packaging_manpages FILE test_install_man.py TIMEOUT 120)

# A build tree with the real paths (PELORA_ROOT empty, no sanitizer), built
# once and shared by the installation and package tests (label "install").
pelora_py_test(packaging_tree FILE test_install_tree.py LABELS install TIMEOUT 1200)
set_tests_properties(packaging_tree PROPERTIES FIXTURES_SETUP pelora_pkgtree)

pelora_py_test(packaging_install FILE test_install.py LABELS install TIMEOUT 600)
set_tests_properties(packaging_install PROPERTIES FIXTURES_REQUIRED pelora_pkgtree
  RESOURCE_LOCK pelora_pkgtree_manifest)

# The uninstall of a `cmake --install`. Each install rewrites the tree's
# install manifests, which the uninstall reads: one such test at a time.
pelora_py_test(packaging_uninstall FILE test_install_uninstall.py LABELS install TIMEOUT 600)
set_tests_properties(packaging_uninstall PROPERTIES FIXTURES_REQUIRED pelora_pkgtree
  RESOURCE_LOCK pelora_pkgtree_manifest)

# Builds the Debian packages with dpkg-buildpackage (and those of the
# previous release, from the history), runs lintian on them, installs them
# with dpkg (as root) in a private mount namespace over overlays of the
# system, scans through them, upgrades and purges them again.
pelora_py_test(packaging_deb FILE test_install_deb.py LOCK LABELS install TIMEOUT 1800)
set_tests_properties(packaging_deb PROPERTIES FIXTURES_SETUP pelora_debs)

# licensecheck finds the project's licence in every source file of the
# release archive (git archive HEAD).
pelora_py_test(packaging_licence FILE test_install_licence.py LABELS install TIMEOUT 300)

# Clean Debian systems made with debootstrap from the mirror apt uses
# (root; they download packages from it): added with
# -DPELORA_TEST_CHROOTS=ON, each with a label of its own.
option(PELORA_TEST_CHROOTS "Add the package tests in debootstrap chroots (labels debian13, piuparts)" OFF)
if(PELORA_TEST_CHROOTS)
  pelora_py_test(packaging_debian13 FILE test_install_debian13.py LABELS install debian13 TIMEOUT 3600)
  # The tool alone on an architecture without the backend (Debian 13 i386).
  pelora_py_test(packaging_i386 FILE test_install_i386.py LABELS install debian13 TIMEOUT 3600)
  pelora_py_test(packaging_piuparts FILE test_install_piuparts.py LABELS install piuparts TIMEOUT 3600)
  set_tests_properties(packaging_piuparts PROPERTIES FIXTURES_REQUIRED pelora_debs)
endif()

# SANE front ends against the simulated scanner.
pelora_py_test(frontends_scanimage FILE test_frontends_scanimage.py LOCK TIMEOUT 600)
# saned's reference for a slow sane_start: SANE's test backend behind a
# preloaded sane_start that takes a page's time first.
add_library(slow_start_shim SHARED rigs/slow_start_shim.c)
target_link_libraries(slow_start_shim PRIVATE ${CMAKE_DL_LIBS})
pelora_py_test(frontends_saned FILE test_frontends_saned.py LOCK TIMEOUT 1800)
set_property(TEST frontends_saned APPEND PROPERTY ENVIRONMENT
  "PELORA_SLOW_START_SHIM=$<TARGET_FILE:slow_start_shim>")
pelora_py_test(frontends_python FILE test_frontends_python.py LOCK TIMEOUT 600)
# A GUI program does not start with the sanitizer runtime preloaded.
pelora_py_test(frontends_simplescan FILE test_frontends_simplescan.py LOCK LABELS nosan TIMEOUT 600)
pelora_py_test(frontends_xsane FILE test_frontends_xsane.py LOCK LABELS nosan TIMEOUT 600)
