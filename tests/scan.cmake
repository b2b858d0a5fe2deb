# The scan engine: page list, job start, reader thread, raster conversion,
# start/read/cancel; end to end through scanimage against the stand-in.
pelora_unit_test(test_scan_pagelink SOURCES unit/test_scan_pagelink.cpp)
