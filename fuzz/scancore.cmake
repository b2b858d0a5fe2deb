# The simulated scan-core library's profile and trace-line parsers.
pelora_fuzzer(fuzz_qxsim qxsim_core)
