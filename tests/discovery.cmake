# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Finding scanners: scrambled model lines, the model catalogue, USB discovery,
# the network device file and the available-scanner list.
pelora_unit_test(test_discovery_scramble SOURCES unit/test_discovery_scramble.cpp)
pelora_unit_test(test_discovery_catalogue SOURCES unit/test_discovery_catalogue.cpp LOCK LABELS tsan)
pelora_unit_test(test_discovery_list SOURCES unit/test_discovery_list.cpp LOCK LABELS tsan)

# USB discovery against devices emulated by umockdev. The programs run under
# umockdev-wrapper, which preloads umockdev's library.
pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
find_program(PELORA_UMOCKDEV_WRAPPER umockdev-wrapper)
if(UMOCKDEV_FOUND AND PELORA_UMOCKDEV_WRAPPER)
  add_library(pelora_usb_testbed STATIC usb/usb_testbed.cpp)
  target_link_libraries(pelora_usb_testbed PUBLIC PkgConfig::UMOCKDEV)
  target_include_directories(pelora_usb_testbed PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/usb)

  add_executable(test_discovery_usb usb/test_discovery_usb.cpp)
  target_link_libraries(test_discovery_usb PRIVATE pelora1_static pelora_usb_testbed GTest::gtest GTest::gtest_main)
  add_test(NAME test_discovery_usb COMMAND ${PELORA_UMOCKDEV_WRAPPER} $<TARGET_FILE:test_discovery_usb>)
  set_tests_properties(test_discovery_usb PROPERTIES
    ENVIRONMENT "${PELORA_TEST_ENV};ASAN_OPTIONS=verify_asan_link_order=0;TMPDIR=${CMAKE_CURRENT_BINARY_DIR}"
    LABELS "unit;usb" TIMEOUT 300 RESOURCE_LOCK ${PELORA_ROOT_LOCK})

  # The helper that serves emulated devices to a front end (scanimage) for
  # the end-to-end tests.
  add_executable(usbbed usb/usbbed.cpp)
  target_link_libraries(usbbed PRIVATE pelora_usb_testbed)
  set(PELORA_USBBED_ENV "PELORA_USBBED=$<TARGET_FILE:usbbed>" "PELORA_UMOCKDEV_WRAPPER=${PELORA_UMOCKDEV_WRAPPER}")
  pelora_py_test(test_discovery_names FILE test_discovery_names.py LOCK LABELS usb TIMEOUT 600)
  set_property(TEST test_discovery_names APPEND PROPERTY ENVIRONMENT ${PELORA_USBBED_ENV})
  # With the mDNS rig as well (root, network namespaces; skips otherwise).
  pelora_py_test(test_discovery_all_sources FILE test_discovery_all_sources.py LOCK LABELS usb TIMEOUT 300)
  set_property(TEST test_discovery_all_sources APPEND PROPERTY ENVIRONMENT ${PELORA_USBBED_ENV})
else()
  message(WARNING "umockdev (libumockdev-dev, umockdev-wrapper) not found: the USB discovery tests are not built")
endif()
pelora_py_test(test_discovery_zkscramble FILE test_discovery_zkscramble.py)
pelora_py_test(test_discovery_restart FILE test_discovery_restart.py LOCK)
pelora_py_test(test_discovery_nonregular_files FILE test_discovery_nonregular_files.py LOCK)
pelora_unit_test(test_discovery_nomem SOURCES unit/test_discovery_nomem.cpp LOCK
  LIBS -Wl,--wrap=_Z13bugchk_mallocmiPKc)
# On the mDNS rig (root, network namespaces; skips otherwise).
pelora_py_test(test_discovery_mdns_address FILE test_discovery_mdns_address.py LOCK TIMEOUT 300)
