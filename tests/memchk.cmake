# The harness's checks of every end-to-end run: the checked allocator's
# report and the stand-in's trace.
pelora_py_test(test_harness_checks FILE test_harness_checks.py LOCK)
