// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// A scan-core library that can be loaded but has no factory: the loader
// finds the file, the lookup of CreateInstance fails.
extern "C" __attribute__((visibility("default"))) int QxScanCoreApiWithoutFactory() { return 0; }
