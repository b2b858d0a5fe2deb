# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# mDNS discovery: the TXT record of a resolved service.
pelora_fuzzer(fuzz_mdns_resolver)
