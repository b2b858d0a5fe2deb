// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Starting external programs without a shell.
#pragma once

#include <string>
#include <vector>

// Runs the program at `path` with `args` as its argument vector (args[0]
// is the name it sees), directly through execv, and waits for it. Standard
// output is flushed first. Gives the exit status, or -1 when the program
// could not be started or did not exit normally.
int run_and_wait(const std::string& path, const std::vector<std::string>& args);
