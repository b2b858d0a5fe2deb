// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Replay of a recording in the simulated scan-core library: with the
// profile key replay=FILE, CreateInstance hands out an object whose
// operations answer from the recorded session.
#pragma once

#include <string>

#include "qxsim.h"

// Loads the recording the profile names and returns the replaying object,
// or NULL (with a message on standard error and a trace line) when the
// recording cannot be read or is damaged, or its session's CreateInstance
// gave NULL.
void* qxsim_replay_create(const QxsimProfile& profile, const std::string& trace);
