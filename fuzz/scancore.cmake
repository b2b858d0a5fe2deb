# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# The simulated scan-core library's profile and trace-line parsers.
pelora_fuzzer(fuzz_qxsim qxsim_core)
# The reader of recordings made with the recorder.
pelora_fuzzer(fuzz_qxrec qxrec_format)
