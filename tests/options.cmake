# Device list, opening a scanner, and the 17 options.
pelora_unit_test(test_options_devlist SOURCES unit/test_options_devlist.cpp)
