// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// sanei_constrain_value over random descriptors and values. The descriptor
// keeps the SANE contract that the backend keeps: a string option's size
// holds its longest list entry and the value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "sanei.h"

// Builds one option descriptor from the input, with the constraint its type calls for, and passes
// the same value to sanei_constrain_value twice, first with an info word and then with a null one.
// The second call starts from whatever the first left in the value. The descriptor holds bare
// pointers, so the constraint's storage sits in locals that outlive both calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  SANE_Option_Descriptor opt{};
  opt.name = "fuzz";
  opt.type = static_cast<SANE_Value_Type>(in.ConsumeIntegralInRange<int>(0, 3));
  opt.constraint_type = static_cast<SANE_Constraint_Type>(in.ConsumeIntegralInRange<int>(0, 3));
  opt.size = sizeof(SANE_Word);

  SANE_Range range{};
  std::vector<SANE_Word> words;
  std::vector<std::string> strings;
  std::vector<SANE_String_Const> string_ptrs;

  switch (opt.constraint_type) {
    case SANE_CONSTRAINT_RANGE:
      range.min = in.ConsumeIntegral<SANE_Word>();
      range.max = in.ConsumeIntegral<SANE_Word>();
      range.quant = in.ConsumeIntegral<SANE_Word>();
      opt.constraint.range = &range;
      break;
    case SANE_CONSTRAINT_WORD_LIST: {
      int n = in.ConsumeIntegralInRange<int>(0, 16);
      // A SANE word list begins with its own count: n = 3 gives four words, and n = 0 still gives
      // a list of one word, 0.
      words.push_back(n);
      for (int i = 0; i < n; ++i) words.push_back(in.ConsumeIntegral<SANE_Word>());
      opt.constraint.word_list = words.data();
      break;
    }
    case SANE_CONSTRAINT_STRING_LIST: {
      int n = in.ConsumeIntegralInRange<int>(0, 8);
      for (int i = 0; i < n; ++i) strings.push_back(in.ConsumeRandomLengthString(40));
      // Pointers are taken only once strings has stopped growing, since a reallocation would leave
      // earlier ones dangling.
      for (auto& s : strings) string_ptrs.push_back(s.c_str());
      string_ptrs.push_back(nullptr);
      opt.constraint.string_list = string_ptrs.data();
      break;
    }
    default:
      break;
  }

  SANE_Word info = 0;
  if (opt.constraint_type == SANE_CONSTRAINT_STRING_LIST) {
    std::string value = in.ConsumeRandomLengthString(60);
    size_t room = value.size() + 1;
    // Lengths are counted to the first NUL, plus the terminator: a 3-byte value with entries of 5
    // and 9 characters gives max(4, 6, 10) = 10.
    for (auto& s : strings) room = std::max(room, std::strlen(s.c_str()) + 1);
    opt.size = static_cast<SANE_Int>(room);
    std::vector<char> buf(room, '\0');
    std::memcpy(buf.data(), value.c_str(), std::strlen(value.c_str()));
    sanei_constrain_value(&opt, buf.data(), &info);
    sanei_constrain_value(&opt, buf.data(), nullptr);
  } else {
    SANE_Word value = in.ConsumeIntegral<SANE_Word>();
    sanei_constrain_value(&opt, &value, &info);
    sanei_constrain_value(&opt, &value, nullptr);
  }
  return 0;
}
