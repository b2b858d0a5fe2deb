# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Device list, opening a scanner, and the 17 options.
pelora_unit_test(test_options_devlist SOURCES unit/test_options_devlist.cpp)
pelora_unit_test(test_options_caps SOURCES unit/test_options_caps.cpp)
pelora_unit_test(test_options_values SOURCES unit/test_options_values.cpp
  LIBS -Wl,--wrap=_Z13bugchk_strdupPKciS0_ -Wl,--wrap=_Z13bugchk_mallocmiPKc)
pelora_unit_test(test_options_open SOURCES unit/test_options_open.cpp
  LIBS -Wl,--wrap=qxsdkwrapper_SelectDevice -Wl,--wrap=qxsdkwrapper_CheckConnection
       -Wl,--wrap=qxsdkwrapper_GetSelectedDevInfo -Wl,--wrap=qxsdkwrapper_QueryDeviceCapabilities)
pelora_py_test(test_options_scanimage FILE test_options_scanimage.py LOCK)
pelora_py_test(test_options_sane FILE test_options_sane.py LOCK)
pelora_py_test(test_options_extremes FILE test_options_extremes.py LOCK)
