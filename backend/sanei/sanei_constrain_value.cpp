// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Check of an option value against the constraint of its descriptor.
#include <strings.h>

#include <cstdint>
#include <cstring>

#include "sanei.h"

namespace {

// Checks an option value against its descriptor's constraint and, where it can, corrects it in
// place. sanei_constrain_value picks the check by constraint type: a range clamps and rounds to
// the grid, a word list accepts exact members, and a string list completes abbreviations to the
// listed spelling. A value that cannot be matched gives SANE_STATUS_INVAL and stays as it was.
SANE_Status constrain_range(const SANE_Range* range, SANE_Word* value, SANE_Word* info) {
  int64_t v = *value;
  bool inexact = false;
  if (v < range->min) {
    v = range->min;
    inexact = true;
  }
  if (v > range->max) {
    v = range->max;
    inexact = true;
  }
  if (range->quant != 0) {
    const int64_t quant = range->quant;
    // Rounds to the nearest grid step counted from min, in 64 bits so the sums cannot overflow a
    // word. With min 0, max 110 and quant 30, 50 gives k = 2 and 60; 110 gives k = 4 and 120,
    // which the check below brings back to 90.
    const int64_t k = (v - range->min + quant / 2) / quant;
    int64_t q = range->min + k * quant;
    // Rounding up must not leave the range: take the grid step below.
    if (q > range->max) q -= quant;
    if (q != v) {
      v = q;
      inexact = true;
    }
  }
  *value = static_cast<SANE_Word>(v);
  // Or-ed in, so flags the caller has already set survive.
  if (inexact && info) *info |= SANE_INFO_INEXACT;
  return SANE_STATUS_GOOD;
}

SANE_Status constrain_word_list(const SANE_Word* list, SANE_Word value) {
  // Element 0 holds the count; the values start at index 1.
  for (SANE_Word i = 1; i <= list[0]; ++i)
    if (list[i] == value) return SANE_STATUS_GOOD;
  return SANE_STATUS_INVAL;
}

// Copies entry over the value when it fits the option's value size.
SANE_Status take_entry(const char* entry, char* value, size_t size) {
  const size_t len = std::strlen(entry);
  // Equal length fails too, because the terminator needs a byte.
  if (len >= size) return SANE_STATUS_INVAL;
  std::memcpy(value, entry, len + 1);
  return SANE_STATUS_GOOD;
}

SANE_Status constrain_string_list(const SANE_String_Const* list, char* value, SANE_Int size) {
  if (size <= 0) return SANE_STATUS_INVAL;
  const size_t max = static_cast<size_t>(size);
  const size_t len = strnlen(value, max);
  if (len == max) return SANE_STATUS_INVAL;  // not terminated within its size
  int prefix_matches = 0;
  const char* prefix_entry = nullptr;
  for (const SANE_String_Const* e = list; *e; ++e) {
    if (strncasecmp(value, *e, len) != 0) continue;
    const size_t entry_len = std::strlen(*e);
    if (entry_len == len) {
      // A full-length match wins at once, even after longer entries matched as prefixes; "gray" is
      // rewritten as a listed "Gray".
      if (std::strcmp(value, *e) != 0) return take_entry(*e, value, max);
      return SANE_STATUS_GOOD;
    }
    ++prefix_matches;
    prefix_entry = *e;
  }
  // An abbreviation must be unique: "Gr" is refused when both "Gray" and "Green" are listed.
  if (prefix_matches == 1) return take_entry(prefix_entry, value, max);
  return SANE_STATUS_INVAL;
}

}  // namespace

SANE_Status sanei_constrain_value(const SANE_Option_Descriptor* opt, void* value, SANE_Word* info) {
  if (!opt || !value) return SANE_STATUS_INVAL;
  switch (opt->constraint_type) {
    case SANE_CONSTRAINT_RANGE:
      if (!opt->constraint.range) return SANE_STATUS_INVAL;
      return constrain_range(opt->constraint.range, static_cast<SANE_Word*>(value), info);
    case SANE_CONSTRAINT_WORD_LIST:
      if (!opt->constraint.word_list) return SANE_STATUS_INVAL;
      return constrain_word_list(opt->constraint.word_list, *static_cast<SANE_Word*>(value));
    case SANE_CONSTRAINT_STRING_LIST:
      if (!opt->constraint.string_list) return SANE_STATUS_INVAL;
      return constrain_string_list(opt->constraint.string_list, static_cast<char*>(value),
                                   opt->size);
    // Other constraint types accept the value unchanged.
    default:
      return SANE_STATUS_GOOD;
  }
}
