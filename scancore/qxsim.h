// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Simulated scan-core library: records and functions shared by the library
// (qxsim.cpp) and the expected-image program (qxsim_expect.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qxsdk_records.h"

// Result codes of the simulator's own refusals (the device's conditions use
// the 0x100000xx form).
constexpr uint32_t QXSIM_ERR_NOT_INITIALIZED = 0x71000001u;
constexpr uint32_t QXSIM_ERR_NO_SCAN = 0x71000002u;
constexpr uint32_t QXSIM_ERR_BAD_ARGUMENT = 0x71000003u;
constexpr uint32_t QXSIM_ERR_PAGE_NOT_HELD = 0x71000004u;
constexpr uint32_t QXSIM_ERR_NO_MEMORY = 0x71000005u;
constexpr uint32_t QXSIM_RESULT_NO_DOCUMENT = 0x10000090u;

// Which field of the image block a bogus page overstates (doubled).
enum QxsimBogusField : int { QXSIM_BOGUS_HEIGHT = 0, QXSIM_BOGUS_WIDTH = 1, QXSIM_BOGUS_BYTES_PER_LINE = 2 };

// A page number with a result code ("3:0x10000091").
struct QxsimPageResult {
  int32_t page;
  uint32_t result;
};

// Everything a profile file can set; the initialisers are the built-in
// default device.
struct QxsimProfile {
  // Capability record.
  int32_t category = 2;
  int32_t resolutions[11] = {100, 150, 200, 300, 400, 600, 0, 0, 0, 0, 0};
  int32_t mode_bw = 1;
  int32_t mode_gray_diffusion = 1;
  int32_t mode_true_gray = 1;
  int32_t mode_color24 = 1;
  int32_t size_unit = 1;
  int32_t size_flatbed[2] = {21590, 29700};
  int32_t size_feeder[2] = {21590, 35560};
  int32_t size_duplex[2] = {21590, 35560};
  int32_t paper_sizes[27] = {0, 1, 2, 3, 4, 5, 6, 7};
  uint32_t paper_size_count = 8;
  bool paper_size_count_set = false;  // false: the number of listed codes
  int32_t src_flatbed = 1;
  int32_t src_feeder = 1;
  int32_t src_duplex = 1;
  int32_t src_card = 0;
  int32_t feeder_alignment = 1;
  int32_t margins[4] = {0, 0, 0, 0};  // left, right, top, bottom
  int32_t margin_unit = 1;
  int32_t autocrop = 0;
  int32_t deskew = 2;
  int32_t ground_colors[4] = {0, 0, 0, 0};
  int32_t blank_removal = 2;
  int32_t blank_level_cap = 2;
  int32_t blank_level_min = 1;
  int32_t blank_level_def = 5;
  int32_t blank_level_max = 9;
  int32_t multifeed = 2;
  std::vector<int32_t> caps_untouched;  // indexes into kQxsimCapFields

  // Results of the operations.
  uint32_t result_initialize = 0;
  uint32_t result_select = 0;
  uint32_t result_devinfo = 0;
  uint32_t connection = 1;
  uint32_t result_capabilities = 0;
  uint32_t result_pushscan = 0;
  uint32_t result_start = 0;
  int32_t pushscan_valid = 0;
  int32_t pushscan_duplex = 0;
  int32_t adf_inserted = -1;  // -1: 2 while the feeder holds sheets, else 0

  // The feeder and the pages.
  int32_t sheets = 3;
  int32_t first_pagenum = 1;  // the library's number of a job's first page
  int32_t feeder_consume = 0;
  std::vector<QxsimPageResult> page_results;
  std::vector<int32_t> skip_pages;
  int32_t error_page_image = 0;
  int32_t line_padding = 0;
  std::vector<int32_t> bogus_pages;
  int32_t bogus_field = QXSIM_BOGUS_HEIGHT;
  int64_t max_page_bytes = int64_t{1} << 30;
  // Pages delivered in another size than the job asked for, as devices do:
  // the width rounded up to a multiple of width_multiple (0 or 1: not), or
  // to the nearest pixel instead of down (width_nearest 1); back sides of
  // duplex sheets back_lines lines longer (negative: shorter); the pages of
  // page_lines (PAGE:LINES) that many lines longer (long paper); 1-bit
  // pages mono_width_delta pixels wider (negative: narrower).
  int32_t width_multiple = 0;
  int32_t width_nearest = 0;
  int32_t back_lines = 0;
  std::vector<QxsimPageResult> page_lines;  // result holds the lines, as int32_t
  int32_t mono_width_delta = 0;

  // Timing and the status sequence.
  int32_t page_ms = 0;
  int32_t pace_ms = 0;  // a device at a steady pace: page n done pace_ms * n after the start
  int32_t receiving_polls = 1;
  int32_t next_page_polls = 1;
  int32_t insertion_polls = 0;
  int32_t insertion_ms = 0;
  int32_t insertion_every_sheet = 0;
  int32_t stall = 0;
  int32_t stall_status = QX_RECEIVING;
  int32_t stall_polls = 0;
  // 1: AbortScanning answers 0 but the device scans on (a library that
  // misbehaves on an abort).
  int32_t abort_ignored = 0;

  // Replay of a recording (replay.cpp): when set, the library answers from
  // the recorded session instead of simulating the device.
  std::string replay;
  int32_t replay_timing = 1;  // 1: status polls and page reads keep the recorded pace
};

// The bytes of the capability record that a capability key fills, for
// caps_untouched (fields left as the caller filled them).
struct QxsimCapField {
  const char* key;
  uint32_t offset;
  uint32_t size;
};
extern const QxsimCapField kQxsimCapFields[];
extern const size_t kQxsimCapFieldCount;

// Reads the profile named by path (empty: the built-in default). On a bad
// file, key or value, writes a message to standard error and returns false.
bool qxsim_load_profile(const std::string& path, QxsimProfile& out);

// Parses profile text (KEY=VALUE lines); origin names the text in messages.
bool qxsim_parse_profile(std::string_view text, const std::string& origin, QxsimProfile& out);

// Paper sources of a planned job.
enum QxsimSource : int32_t { QXSIM_FLATBED = 1, QXSIM_FEEDER = 2, QXSIM_CARD = 3 };

// A job as planned by StartScanning from its ScanParam record.
struct QxsimPlan {
  int32_t source = QXSIM_FLATBED;  // after resolving paperSource 0
  int32_t sheets = 0;   // sheets the feeder held at the start (feeder only)
  int32_t pages = 0;
  int32_t sides = 1;    // 2 in duplex
  int32_t width = 0;    // pixels
  int32_t height = 0;   // lines
  int32_t depth = 0;    // 24, 8 or 1
  int32_t line_bytes = 0;  // bytes of one stored line (1-bit: with padding)
};

// One page of a planned job, as ReadImageData hands it out.
struct QxsimPage {
  int32_t pagenum = 0;
  int32_t sheet = 0;    // 1-based
  int32_t side = 0;     // 0 front, 1 back
  uint32_t result = 0;
  bool has_image = false;
  bool skip = false;
  bool bogus = false;
  ScannedBmpData block{};  // pDataPtr left 0
  int64_t data_bytes = 0;  // bytes to allocate and render
  // The page's own frame (the plan's, or another size: see the profile's
  // size keys) and the bytes of one of its stored lines.
  int32_t width = 0;
  int32_t height = 0;
  int32_t line_bytes = 0;
};

// Plans a job; feeder_sheets is what the feeder holds now, adf_value what
// IsAdfInserted reports. Returns 0 or a result code; reason explains a
// refusal.
uint32_t qxsim_plan_job(const QxsimProfile& profile, const ScanParam& param, int32_t feeder_sheets,
                        uint32_t adf_value, QxsimPlan& plan, std::string& reason);

// Describes page n (1 .. plan.pages) of a planned job.
QxsimPage qxsim_page(const QxsimProfile& profile, const QxsimPlan& plan, int32_t n);

// Writes the pixel data of a page (page.data_bytes bytes) into out.
void qxsim_render(const QxsimPlan& plan, const QxsimPage& page, uint8_t* out);

// Bytes of one stored line of a page w pixels wide at depth (1-bit lines
// with the profile's padding).
int64_t qxsim_line_bytes(const QxsimProfile& profile, int32_t depth, int64_t w);

// The pattern tag of a page: the value of its first pixel.
uint8_t qxsim_page_tag(int32_t pagenum, int32_t side);

// The pixel memory of one page: taken for a page that ReadImageData hands
// out, given back by FreeImageData. Null when there is no memory.
uint8_t* qxsim_page_memory_take(size_t size);
void qxsim_page_memory_give(uint8_t* p, size_t size);

// One field of the ScanParam record as the trace names it.
struct QxsimParamField {
  const char* name;
  uint32_t offset;
  uint32_t size;  // 1 (unsigned byte) or 4 (signed 32-bit)
};
extern const QxsimParamField kQxsimParamFields[];
extern const size_t kQxsimParamFieldCount;

int32_t qxsim_param_get(const ScanParam& param, const QxsimParamField& field);
void qxsim_param_set(ScanParam& param, const QxsimParamField& field, int32_t value);

// Appends one line (a newline is added) to the trace file; nothing when
// path is empty. The line is written with one write call on a descriptor
// opened with O_APPEND, so lines of concurrent writers never interleave.
void qxsim_trace_write(const std::string& path, const std::string& line);

// Appends " name=value" pairs to a trace line.
void qxsim_trace_int(std::string& line, const char* name, int64_t value);
void qxsim_trace_hex(std::string& line, const char* name, uint64_t value);
void qxsim_trace_text(std::string& line, const char* name, const char* text, size_t max);
void qxsim_trace_params(std::string& line, const ScanParam& param);
// The image block's fields: ptr, dataSize, depth, width, height,
// bytesPerLine and skip.
void qxsim_trace_block(std::string& line, const ScannedBmpData& block);

// Parses an integer in the forms the trace and profiles use: decimal or
// 0x hexadecimal, optionally signed, at most 2^62 in magnitude.
bool qxsim_parse_int(std::string_view text, int64_t& out);

// A job as a StartScanning trace line (or single FIELD=VALUE words) gives
// it: the ScanParam fields by their trace names, and what the device
// resolved (source=, sheets=).
struct QxsimJobInput {
  ScanParam param{};
  int32_t sheets = -1;  // -1: not given
  int32_t source = 0;   // 0: not given
};

// Applies the name=value words of a line (blank separated; a quoted value
// may hold blanks) to job; words with other names are ignored. False, with
// the offending word in bad, for a ScanParam field whose value is not a
// 32-bit integer.
bool qxsim_parse_job_words(std::string_view line, QxsimJobInput& job, std::string& bad);
