// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Line decoding of model files, the model-file name check and the
// blank-ignoring comparison. Compiled into the backend and into the tool;
// uses the C library only.
//
// A scrambled line is "?#", two key characters K1 K2, then one stored
// character per plain character. Characters inside the scramble range
// (the printable ASCII codes 0x20 to 0x7E) are transformed; every other
// byte (control characters, the line feed, bytes of 128 and above) stays
// as it is and where it is. The case number is the low three bits of
// K1 + K2 and selects one row of kCases for the whole line.
//
// Decoding one character c of the range:
//   swap   one of six permutations inside groups of four codes (the group is
//          the code without its two low bits); codes from 0x7C up, whose
//          group is not complete inside the range, are left as they are;
//   rev    reflection of the range onto itself (LO + HI - c);
//   add    add -(case constant + key), K1 in even cases and K2 in odd ones,
//          wrapped back into the range.
// Encoding runs the inverse steps in the opposite order.
#include "scramble.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr int kLo = 0x20;               // lowest code of the range
constexpr int kHi = 0x7E;               // highest code of the range
constexpr int kWidth = kHi - kLo + 1;   // 95
constexpr int kSwapTop = 0x7C;          // permutations leave codes >= this alone
constexpr size_t kMaxDecodable = 497;   // a line this long is never decoded

// Where each of the four places of a group goes.
constexpr int kPerm[6][4] = {
    {1, 0, 3, 2},
    {2, 3, 0, 1},
    {3, 2, 1, 0},
    {1, 2, 3, 0},
    {3, 0, 1, 2},
    {2, 0, 3, 1},
};

struct CaseRow {
  int perm;      // 0..5: scramble_swap1..scramble_swap6
  int constant;  // added to the key character
};

// Cases 0 to 7; even cases take K1, odd ones K2. Every permutation serves at
// least once; swap1 and swap4 serve twice.
constexpr CaseRow kCases[8] = {
    {0, 3}, {1, 11}, {2, 7}, {3, 19}, {4, 5}, {5, 13}, {0, 23}, {3, 2},
};

bool in_range(int c) { return c >= kLo && c <= kHi; }

int swap_with(int perm, int c, bool inverse) {
  if (c >= kSwapTop) return c;
  const int base = c & ~3;
  const int place = c & 3;
  if (!inverse) return base | kPerm[perm][place];
  for (int from = 0; from < 4; ++from)
    if (kPerm[perm][from] == place) return base | from;
  return c;
}

int scramble_swap1(int c, bool inverse) { return swap_with(0, c, inverse); }
int scramble_swap2(int c, bool inverse) { return swap_with(1, c, inverse); }
int scramble_swap3(int c, bool inverse) { return swap_with(2, c, inverse); }
int scramble_swap4(int c, bool inverse) { return swap_with(3, c, inverse); }
int scramble_swap5(int c, bool inverse) { return swap_with(4, c, inverse); }
int scramble_swap6(int c, bool inverse) { return swap_with(5, c, inverse); }

int scramble_swap(int perm, int c, bool inverse) {
  switch (perm) {
    case 0: return scramble_swap1(c, inverse);
    case 1: return scramble_swap2(c, inverse);
    case 2: return scramble_swap3(c, inverse);
    case 3: return scramble_swap4(c, inverse);
    case 4: return scramble_swap5(c, inverse);
    default: return scramble_swap6(c, inverse);
  }
}

int scramble_rev(int c) { return kLo + kHi - c; }

int scramble_add(int c, int offset) {
  int v = (c - kLo + offset) % kWidth;
  if (v < 0) v += kWidth;
  return kLo + v;
}

int case_number(char k1, char k2) {
  return (static_cast<signed char>(k1) + static_cast<signed char>(k2)) & 7;
}

int key_offset(int case_no, char k1, char k2) {
  const signed char key = static_cast<signed char>((case_no & 1) ? k2 : k1);
  return kCases[case_no].constant + key;
}

char decode_char(int case_no, int offset, char stored) {
  const int c = static_cast<signed char>(stored);
  if (!in_range(c)) return stored;
  const int p = scramble_swap(kCases[case_no].perm, c, false);
  return static_cast<char>(scramble_add(scramble_rev(p), -offset));
}

char encode_char(int case_no, int offset, char plain) {
  const int c = static_cast<signed char>(plain);
  if (!in_range(c)) return plain;
  const int r = scramble_rev(scramble_add(c, offset));
  return static_cast<char>(scramble_swap(kCases[case_no].perm, r, true));
}

// Decodes `len` stored characters of `payload` into `out` (room for len + 1).
void decode_sub(const char* payload, size_t len, char k1, char k2, char* out) {
  const int case_no = case_number(k1, k2);
  const int offset = key_offset(case_no, k1, k2);
  for (size_t i = 0; i < len; ++i) out[i] = decode_char(case_no, offset, payload[i]);
  out[len] = '\0';
}

}  // namespace

int decode(char* line) {
  if (line == nullptr) return 0;
  const size_t len = std::strlen(line);
  if (len >= kMaxDecodable) return -1;
  if (len < 2 || line[0] != '?' || line[1] != '#') return 0;
  const bool had_lf = line[len - 1] == '\n';
  if (len - (had_lf ? 1 : 0) < 4) {
    // "?#" without both key characters before the line end: nothing can be
    // decoded; what is left is an empty line that keeps its line end.
    line[0] = had_lf ? '\n' : '\0';
    line[1] = '\0';
    return 0;
  }
  char work[kMaxDecodable];
  decode_sub(line + 4, len - 4, line[2], line[3], work);
  std::memcpy(line, work, len - 4 + 1);
  return 0;
}

int encode(const char* plain, char k1, char k2, char* out, size_t out_size) {
  if (plain == nullptr || out == nullptr) return -1;
  const size_t len = std::strlen(plain);
  // The stored line, with its line feed, must stay short enough to decode.
  const size_t stored_with_lf = len + 4 + ((len > 0 && plain[len - 1] == '\n') ? 0 : 1);
  if (stored_with_lf >= kMaxDecodable || len + 5 > out_size) return -1;
  // The key characters must survive a line reader: no NUL, line feed or
  // carriage return.
  for (char k : {k1, k2})
    if (k == '\0' || k == '\n' || k == '\r') return -1;
  const int case_no = case_number(k1, k2);
  const int offset = key_offset(case_no, k1, k2);
  out[0] = '?';
  out[1] = '#';
  out[2] = k1;
  out[3] = k2;
  for (size_t i = 0; i < len; ++i) out[4 + i] = encode_char(case_no, offset, plain[i]);
  out[4 + len] = '\0';
  return 0;
}

int check_inifile_name(const char* file_name) {
  if (file_name == nullptr) return -1;
  const size_t len = std::strlen(file_name);
  if (len < 4 || file_name[0] == '.') return -1;
  return std::strcmp(file_name + len - 4, ".ini") == 0 ? 0 : -1;
}

namespace {

constexpr size_t kCompareMax = 511;

void copy_without_blanks(const char* from, char* to) {
  size_t n = 0;
  for (size_t i = 0; i < kCompareMax && from[i] != '\0'; ++i)
    if (from[i] != ' ') to[n++] = from[i];
  to[n] = '\0';
}

}  // namespace

int strcmp_ns(const char* a, const char* b) {
  char ca[kCompareMax + 1];
  char cb[kCompareMax + 1];
  copy_without_blanks(a != nullptr ? a : "", ca);
  copy_without_blanks(b != nullptr ? b : "", cb);
  return std::strcmp(ca, cb);
}
