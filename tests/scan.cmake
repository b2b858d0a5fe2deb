# The scan engine: page list, job start, reader thread, raster conversion,
# start/read/cancel; end to end through scanimage against the stand-in.
pelora_unit_test(test_scan_pagelink SOURCES unit/test_scan_pagelink.cpp)

# A small front end over the SANE entry points for multi-job, multi-handle
# and cancel scenarios in one process.
add_executable(scan_driver e2e/scan_driver.cpp)
target_link_libraries(scan_driver PRIVATE sane-pelora1)

# scanimage through the dll meta-backend against the stand-in library.
pelora_py_test(test_scan_scanimage FILE test_scan_scanimage.py LOCK TIMEOUT 900)
