# Finding scanners: scrambled model lines, the model catalogue, USB discovery,
# the network device file and the available-scanner list.
pelora_unit_test(test_discovery_scramble SOURCES unit/test_discovery_scramble.cpp)
pelora_unit_test(test_discovery_catalogue SOURCES unit/test_discovery_catalogue.cpp LOCK LABELS tsan)
pelora_unit_test(test_discovery_list SOURCES unit/test_discovery_list.cpp LOCK LABELS tsan)
