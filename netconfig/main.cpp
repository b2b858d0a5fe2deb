// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// orvanescan3config: the administrator's configuration tool.
#include "orvanescan3config.h"

int main(int argc, char** argv) { return tool_main(argc, argv); }
