# The simulated scan-core library's profile and trace-line parsers.
pelora_fuzzer(fuzz_qxsim qxsim_core)
# The reader of recordings made with the recorder.
pelora_fuzzer(fuzz_qxrec qxrec_format)
