// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Profile files of the simulated scan-core library: KEY=VALUE lines.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qxsim.h"

namespace {

// Turns KEY=VALUE text into a QxsimProfile. The loader reads a whole file and passes its text to
// the parser, which takes it line by line, looks each key up in a table of setters and lets the
// setter check and store the value. All of this happens on a local profile that starts from the
// defaults, so the caller's profile changes only once the last line has been accepted. A second
// table gives the byte range in DevCapV1 behind each capability key, and the caps_untouched setter
// stores indexes into it.
constexpr size_t kMaxLine = 4096;
// Applies to page lists and PAGE:VALUE lists: 1024 entries pass, 1025 fail. The line limit alone
// would let through about 2000 one-digit page numbers.
constexpr size_t kMaxListEntries = 1024;

// Returns a view into the same characters and copies nothing. A carriage return is dropped only at
// the end, which is where one sits when a file with CRLF line ends is split at the newline.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits a value into words separated by blanks or commas.
std::vector<std::string_view> words(std::string_view s) {
  // The words are views into s and are valid only as long as its characters are. Runs of
  // separators count as one, so "1, 2,,3" gives three words, and a blank value gives none.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != ',') ++j;
    // j equals i only when separators end the value; without the test they would add an empty
    // word.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// v may be written even when the range test fails, so callers use it only after true. The
// comparisons run only after a successful parse, hence callers may pass an uninitialised variable.
bool int_in(std::string_view s, int64_t lo, int64_t hi, int64_t& v) {
  return qxsim_parse_int(s, v) && v >= lo && v <= hi;
}

// One row of the key table. The text in expects goes into the parser's error message, and set
// returns false to refuse a value.
struct Setter {
  const char* name;
  const char* expects;
  bool (*set)(QxsimProfile&, std::string_view);
};

// The member and its bounds are template arguments, so each key gets a function of its own that
// still fits the plain function pointer in Setter.
template <auto Member, int64_t Lo, int64_t Hi>
bool set_int(QxsimProfile& p, std::string_view v) {
  int64_t x;
  if (!int_in(trim(v), Lo, Hi, x)) return false;
  // The cast reports nothing if the value does not fit, so Lo and Hi must lie within the range of
  // the member's type.
  p.*Member = static_cast<std::remove_reference_t<decltype(p.*Member)>>(x);
  return true;
}

// A fixed-size array of words: between Min and the array's size entries,
// the rest set to 0.
template <auto Member, size_t Min, int64_t Lo, int64_t Hi>
bool set_array(QxsimProfile& p, std::string_view v) {
  auto& arr = p.*Member;
  constexpr size_t n = sizeof(arr) / sizeof(arr[0]);
  auto w = words(v);
  if (w.size() < Min || w.size() > n) return false;
  // Values are collected here first, so a bad word halfway through leaves the member as it was.
  // The zeros fill the places without a word: "resolutions=200 300" sets two entries and clears
  // the rest.
  int32_t tmp[n] = {};
  for (size_t i = 0; i < w.size(); ++i) {
    int64_t x;
    if (!int_in(w[i], Lo, Hi, x)) return false;
    tmp[i] = static_cast<int32_t>(x);
  }
  std::copy(tmp, tmp + n, arr);
  return true;
}

// The count follows the number of words unless paper_size_count was given. Three sizes give a
// count of 3, but with paper_size_count=40 the count is 40 whichever of the two lines comes first.
bool set_paper_sizes(QxsimProfile& p, std::string_view v) {
  if (!set_array<&QxsimProfile::paper_sizes, 0, INT32_MIN, INT32_MAX>(p, v)) return false;
  if (!p.paper_size_count_set) p.paper_size_count = static_cast<uint32_t>(words(v).size());
  return true;
}

bool set_paper_size_count(QxsimProfile& p, std::string_view v) {
  if (!set_int<&QxsimProfile::paper_size_count, 0, UINT32_MAX>(p, v)) return false;
  // Keeps a later paper_sizes line from replacing the explicit count. The count is not compared
  // with the number of sizes listed.
  p.paper_size_count_set = true;
  return true;
}

bool set_adf_inserted(QxsimProfile& p, std::string_view v) {
  if (trim(v) == "auto") {
    // The numeric form starts at 0, so -1 can only come from "auto" here.
    p.adf_inserted = -1;
    return true;
  }
  return set_int<&QxsimProfile::adf_inserted, 0, INT32_MAX>(p, v);
}

// A list of page numbers (may be empty).
template <auto Member>
bool set_pages(QxsimProfile& p, std::string_view v) {
  std::vector<int32_t> out;
  auto w = words(v);
  if (w.size() > kMaxListEntries) return false;
  for (auto s : w) {
    int64_t x;
    if (!int_in(s, 1, INT32_MAX, x)) return false;
    out.push_back(static_cast<int32_t>(x));
  }
  // Replaces the list instead of adding to it, so a repeated key keeps only its last line and an
  // empty value clears the list. Order and duplicates stay as written.
  p.*Member = std::move(out);
  return true;
}

// PAGE:VALUE pairs with values between Lo and Hi.
template <auto Member, int64_t Lo, int64_t Hi>
bool set_page_pairs(QxsimProfile& p, std::string_view v) {
  std::vector<QxsimPageResult> out;
  auto w = words(v);
  if (w.size() > kMaxListEntries) return false;
  for (auto s : w) {
    // Blanks split words, so a pair must be written without them: "3 : 5" arrives as three words
    // and the first has no colon.
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    int64_t page, value;
    if (!int_in(s.substr(0, colon), 1, INT32_MAX, page) || !int_in(s.substr(colon + 1), Lo, Hi, value))
      return false;
    // A negative value wraps around here: 2:-60 is stored as 4294967236, and qxsim_page casts it
    // back to -60 lines. When a page is listed twice, qxsim_page takes the last entry of
    // page_results but adds up those of page_lines.
    out.push_back({static_cast<int32_t>(page), static_cast<uint32_t>(value)});
  }
  p.*Member = std::move(out);
  return true;
}

// Selects the block field that qxsim_page doubles for the pages in bogus_pages. The names are
// matched exactly, in lower case.
bool set_bogus_field(QxsimProfile& p, std::string_view v) {
  v = trim(v);
  if (v == "height") p.bogus_field = QXSIM_BOGUS_HEIGHT;
  else if (v == "width") p.bogus_field = QXSIM_BOGUS_WIDTH;
  else if (v == "bytes_per_line") p.bogus_field = QXSIM_BOGUS_BYTES_PER_LINE;
  else return false;
  return true;
}

// Stores positions in kQxsimCapFields, not names: "category mode_bw" becomes 0 and 2. One unknown
// name refuses the whole list.
bool set_caps_untouched(QxsimProfile& p, std::string_view v) {
  std::vector<int32_t> out;
  for (auto w : words(v)) {
    size_t i = 0;
    while (i < kQxsimCapFieldCount && w != kQxsimCapFields[i].key) ++i;
    if (i == kQxsimCapFieldCount) return false;
    out.push_back(static_cast<int32_t>(i));
  }
  p.caps_untouched = std::move(out);
  return true;
}

bool set_replay(QxsimProfile& p, std::string_view v) {
  v = trim(v);
  if (v.empty()) return false;
  // Copied because v points into the profile text, which the loader releases after parsing. The
  // value is not split into words, so a path may contain blanks and commas, but not '#', where the
  // parser has already cut the line.
  p.replay = std::string(v);
  return true;
}

using P = QxsimProfile;
constexpr int64_t kI32Min = INT32_MIN;
constexpr int64_t kI32Max = INT32_MAX;
constexpr int64_t kU32Max = UINT32_MAX;

// The bounds and the text beside them are written separately and have to be changed together. Each
// key of kQxsimCapFields has a row here too.
const Setter kSetters[] = {
    {"category", "a 32-bit integer", set_int<&P::category, kI32Min, kI32Max>},
    {"resolutions", "1 to 11 integers", set_array<&P::resolutions, 1, kI32Min, kI32Max>},
    {"mode_bw", "0 to 255", set_int<&P::mode_bw, 0, 255>},
    {"mode_gray_diffusion", "0 to 255", set_int<&P::mode_gray_diffusion, 0, 255>},
    {"mode_true_gray", "0 to 255", set_int<&P::mode_true_gray, 0, 255>},
    {"mode_color24", "0 to 255", set_int<&P::mode_color24, 0, 255>},
    {"size_unit", "a 32-bit integer", set_int<&P::size_unit, kI32Min, kI32Max>},
    {"size_flatbed", "two integers: width height", set_array<&P::size_flatbed, 2, kI32Min, kI32Max>},
    {"size_feeder", "two integers: width height", set_array<&P::size_feeder, 2, kI32Min, kI32Max>},
    {"size_duplex", "two integers: width height", set_array<&P::size_duplex, 2, kI32Min, kI32Max>},
    {"paper_sizes", "0 to 27 integers", set_paper_sizes},
    {"paper_size_count", "0 to 4294967295", set_paper_size_count},
    {"src_flatbed", "0 to 255", set_int<&P::src_flatbed, 0, 255>},
    {"src_feeder", "0 to 255", set_int<&P::src_feeder, 0, 255>},
    {"src_duplex", "0 to 255", set_int<&P::src_duplex, 0, 255>},
    {"src_card", "0 to 255", set_int<&P::src_card, 0, 255>},
    {"feeder_alignment", "a 32-bit integer", set_int<&P::feeder_alignment, kI32Min, kI32Max>},
    {"margins", "four integers: left right top bottom", set_array<&P::margins, 4, kI32Min, kI32Max>},
    {"margin_unit", "a 32-bit integer", set_int<&P::margin_unit, kI32Min, kI32Max>},
    {"autocrop", "a 32-bit integer", set_int<&P::autocrop, kI32Min, kI32Max>},
    {"deskew", "a 32-bit integer", set_int<&P::deskew, kI32Min, kI32Max>},
    {"ground_colors", "four integers", set_array<&P::ground_colors, 4, kI32Min, kI32Max>},
    {"blank_removal", "a 32-bit integer", set_int<&P::blank_removal, kI32Min, kI32Max>},
    {"blank_level_cap", "a 32-bit integer", set_int<&P::blank_level_cap, kI32Min, kI32Max>},
    {"blank_level_min", "a 32-bit integer", set_int<&P::blank_level_min, kI32Min, kI32Max>},
    {"blank_level_def", "a 32-bit integer", set_int<&P::blank_level_def, kI32Min, kI32Max>},
    {"blank_level_max", "a 32-bit integer", set_int<&P::blank_level_max, kI32Min, kI32Max>},
    {"multifeed", "a 32-bit integer", set_int<&P::multifeed, kI32Min, kI32Max>},
    {"caps_untouched", "capability key names", set_caps_untouched},
    {"result_initialize", "0 to 0xffffffff", set_int<&P::result_initialize, 0, kU32Max>},
    {"result_select", "0 to 0xffffffff", set_int<&P::result_select, 0, kU32Max>},
    {"result_devinfo", "0 to 0xffffffff", set_int<&P::result_devinfo, 0, kU32Max>},
    {"connection", "0 to 0xffffffff", set_int<&P::connection, 0, kU32Max>},
    {"result_capabilities", "0 to 0xffffffff", set_int<&P::result_capabilities, 0, kU32Max>},
    {"result_pushscan", "0 to 0xffffffff", set_int<&P::result_pushscan, 0, kU32Max>},
    {"result_start", "0 to 0xffffffff", set_int<&P::result_start, 0, kU32Max>},
    {"pushscan_valid", "0 to 255", set_int<&P::pushscan_valid, 0, 255>},
    {"pushscan_duplex", "a 32-bit integer", set_int<&P::pushscan_duplex, kI32Min, kI32Max>},
    {"adf_inserted", "auto or 0 to 2147483647", set_adf_inserted},
    {"sheets", "0 to 10000", set_int<&P::sheets, 0, 10000>},
    {"first_pagenum", "1 to 2147483647", set_int<&P::first_pagenum, 1, kI32Max>},
    {"feeder_consume", "0 or 1", set_int<&P::feeder_consume, 0, 1>},
    {"page_results", "PAGE:RESULT pairs, e.g. 3:0x10000091", set_page_pairs<&P::page_results, 0, kU32Max>},
    {"skip_pages", "page numbers", set_pages<&P::skip_pages>},
    {"error_page_image", "0 or 1", set_int<&P::error_page_image, 0, 1>},
    {"line_padding", "0 to 4096", set_int<&P::line_padding, 0, 4096>},
    {"bogus_pages", "page numbers", set_pages<&P::bogus_pages>},
    {"bogus_field", "height, width or bytes_per_line", set_bogus_field},
    {"max_page_bytes", "1 to 2147483647", set_int<&P::max_page_bytes, 1, kI32Max>},
    {"width_multiple", "0 to 4096", set_int<&P::width_multiple, 0, 4096>},
    {"width_nearest", "0 or 1", set_int<&P::width_nearest, 0, 1>},
    {"back_lines", "-100000 to 100000", set_int<&P::back_lines, -100000, 100000>},
    {"page_lines", "PAGE:LINES pairs, e.g. 2:60", set_page_pairs<&P::page_lines, -100000, 100000>},
    {"mono_width_delta", "-100000 to 100000", set_int<&P::mono_width_delta, -100000, 100000>},
    {"page_ms", "0 to 3600000", set_int<&P::page_ms, 0, 3600000>},
    {"pace_ms", "0 to 3600000", set_int<&P::pace_ms, 0, 3600000>},
    {"receiving_polls", "0 to 100000", set_int<&P::receiving_polls, 0, 100000>},
    {"next_page_polls", "0 to 100000", set_int<&P::next_page_polls, 0, 100000>},
    {"insertion_polls", "0 to 100000", set_int<&P::insertion_polls, 0, 100000>},
    {"insertion_ms", "0 to 3600000", set_int<&P::insertion_ms, 0, 3600000>},
    {"insertion_every_sheet", "0 or 1", set_int<&P::insertion_every_sheet, 0, 1>},
    {"stall", "0 (none) or a page number", set_int<&P::stall, 0, kI32Max>},
    {"stall_status", "0 to 4", set_int<&P::stall_status, 0, 4>},
    {"stall_polls", "0 (for ever) to 2147483647", set_int<&P::stall_polls, 0, kI32Max>},
    {"abort_ignored", "0 or 1", set_int<&P::abort_ignored, 0, 1>},
    // Replay of a recorded session.
    {"replay", "the path of a recording", set_replay},
    {"replay_timing", "0 or 1", set_int<&P::replay_timing, 0, 1>},
};

}  // namespace

// Yields the key, the offset of first and the length up to the end of last, including whatever
// lies between them. ground_colors thus covers groundColor0 through groundColor3 in one range.
// first must not come after last in DevCapV1, or the unsigned subtraction wraps around.
#define QXSIM_CAP(key, first, last) \
  {key, offsetof(DevCapV1, first), offsetof(DevCapV1, last) + sizeof(DevCapV1{}.last) - offsetof(DevCapV1, first)}

const QxsimCapField kQxsimCapFields[] = {
    QXSIM_CAP("category", deviceCategory, deviceCategory),
    QXSIM_CAP("resolutions", resolutions, resolutions),
    QXSIM_CAP("mode_bw", modeBlackWhite, modeBlackWhite),
    QXSIM_CAP("mode_gray_diffusion", modeGrayErrorDiffusion, modeGrayErrorDiffusion),
    QXSIM_CAP("mode_true_gray", modeTrueGray, modeTrueGray),
    QXSIM_CAP("mode_color24", modeColor24, modeColor24),
    QXSIM_CAP("size_flatbed", maxSize.pair[0], maxSize.pair[0]),
    QXSIM_CAP("size_feeder", maxSize.pair[1], maxSize.pair[1]),
    QXSIM_CAP("size_duplex", maxSize.pair[2], maxSize.pair[2]),
    QXSIM_CAP("size_unit", maxSize.unit, maxSize.unit),
    QXSIM_CAP("paper_sizes", paperSizes, paperSizes),
    QXSIM_CAP("paper_size_count", paperSizeCount, paperSizeCount),
    QXSIM_CAP("src_flatbed", srcFlatbed, srcFlatbed),
    QXSIM_CAP("src_feeder", srcAdf, srcAdf),
    QXSIM_CAP("src_duplex", srcDuplex, srcDuplex),
    QXSIM_CAP("src_card", srcCardSlot, srcCardSlot),
    QXSIM_CAP("feeder_alignment", adfAlignment, adfAlignment),
    QXSIM_CAP("margins", margins, margins),
    QXSIM_CAP("margin_unit", marginUnit, marginUnit),
    QXSIM_CAP("autocrop", autoCrop, autoCrop),
    QXSIM_CAP("deskew", deskew, deskew),
    QXSIM_CAP("ground_colors", groundColor0, groundColor3),
    QXSIM_CAP("blank_removal", blankRemovalCap, blankRemovalCap),
    QXSIM_CAP("blank_level_cap", blankLevelCap, blankLevelCap),
    QXSIM_CAP("blank_level_min", blankLevelMin, blankLevelMin),
    QXSIM_CAP("blank_level_def", blankLevelDef, blankLevelDef),
    QXSIM_CAP("blank_level_max", blankLevelMax, blankLevelMax),
    QXSIM_CAP("multifeed", multifeedDetect, multifeedDetect),
};
// Taken from the table, so a new row is searched by set_caps_untouched without further change.
const size_t kQxsimCapFieldCount = sizeof(kQxsimCapFields) / sizeof(kQxsimCapFields[0]);

// Reads an optional sign, then decimal digits or 0x and hexadecimal digits: "-0x10" gives -16,
// while "010" is decimal 10, not octal. On failure out is left alone.
bool qxsim_parse_int(std::string_view s, int64_t& out) {
  bool neg = false;
  // The sign is removed by hand because from_chars accepts none for an unsigned type; a second
  // one, as in "--5", therefore fails.
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" stays decimal and fails below, since parsing stops at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The end pointer must reach the end of the text, otherwise "12a" would pass as 12.
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  // Keeps the conversion to int64_t and the negation below free of overflow.
  if (v > (uint64_t{1} << 62)) return false;
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

bool qxsim_parse_profile(std::string_view text, const std::string& origin, QxsimProfile& out) {
  QxsimProfile p;
  size_t lineno = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. Without this case npos + 1 would wrap to 0 and the same
    // text would be read again for ever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineno;
    // Measured before the comment is cut off, so an overlong comment is refused as well.
    if (line.size() > kMaxLine) {
      fprintf(stderr, "qxsim: %s:%zu: line longer than %zu bytes\n", origin.c_str(), lineno, kMaxLine);
      return false;
    }
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    // Only the first '=' separates, so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      fprintf(stderr, "qxsim: %s:%zu: expected KEY=VALUE: %.*s\n", origin.c_str(), lineno,
              static_cast<int>(line.size()), line.data());
      return false;
    }
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    const Setter* setter = nullptr;
    for (const Setter& s : kSetters)
      if (key == s.name) setter = &s;
    if (!setter) {
      fprintf(stderr, "qxsim: %s:%zu: unknown key '%.*s'\n", origin.c_str(), lineno, static_cast<int>(key.size()),
              key.data());
      return false;
    }
    // An empty value gets this far: "skip_pages=" is an empty list, while "sheets=" is refused
    // because it holds no number.
    if (!setter->set(p, value)) {
      fprintf(stderr, "qxsim: %s:%zu: bad value '%.*s' for key '%s' (expected %s)\n", origin.c_str(), lineno,
              static_cast<int>(value.size()), value.data(), setter->name, setter->expects);
      return false;
    }
  }
  out = std::move(p);
  return true;
}

// An empty path gives the defaults without opening a file.
bool qxsim_load_profile(const std::string& path, QxsimProfile& out) {
  if (path.empty()) {
    out = QxsimProfile{};
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "qxsim: cannot read profile %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  std::ostringstream ss;
  // Inserting an empty file sets the fail bit of ss, but its string is simply empty and the parser
  // then returns the defaults.
  ss << in.rdbuf();
  return qxsim_parse_profile(ss.str(), path, out);
}
