# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# mDNS discovery: the result list without a daemon, and browses against
# real avahi daemons in network namespaces of the test's own.

pelora_unit_test(avahi_list_test SOURCES unit/avahi_list_test.cpp LABELS tsan)

# Prints what one browse of get_avahi_device_list found (used by the rig tests).
add_executable(mdns_probe unit/mdns_probe.cpp)
target_link_libraries(mdns_probe PRIVATE pelora1_static)

pelora_py_test(mdns_browse FILE test_mdns_browse.py TIMEOUT 300)
set_tests_properties(mdns_browse PROPERTIES ENVIRONMENT_MODIFICATION
  "PELORA_MDNS_PROBE=set:$<TARGET_FILE:mdns_probe>")

pelora_py_test(mdns_list FILE test_mdns_list.py LOCK TIMEOUT 300)
pelora_py_test(mdns_many FILE test_mdns_many.py LOCK TIMEOUT 300)
pelora_py_test(mdns_texts FILE test_mdns_texts.py LOCK TIMEOUT 300)
pelora_py_test(mdns_unload FILE test_mdns_unload.py LOCK TIMEOUT 300)
