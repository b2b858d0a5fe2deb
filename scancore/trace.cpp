// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Trace of the simulated scan-core library: one line per operation.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "qxsim.h"

// Turns the data of operations into " name=value" text that gathers in a caller's string, and
// reads such words back into a job. One table of names, offsets and sizes serves both directions,
// so a field printed by qxsim_trace_params is recognized by qxsim_parse_job_words under the same
// name. The formatters only append to the string; nothing reaches the disk until qxsim_trace_write
// is given the finished line.
#define QXSIM_FIELD(name, member) {name, offsetof(ScanParam, member), sizeof(ScanParam{}.member)}
#define QXSIM_AREA_FIELD(name, member) \
  {name, offsetof(ScanParam, scanAreaInfo.member), sizeof(ScanParam{}.scanAreaInfo.member)}

// The fields of the ScanParam record under the names the job-start log
// prints.
const QxsimParamField kQxsimParamFields[] = {
    QXSIM_FIELD("resolutionX", resolutionX),
    QXSIM_FIELD("resolutionY", resolutionY),
    QXSIM_FIELD("colortype", colortype),
    QXSIM_AREA_FIELD("papertype", papertype),
    QXSIM_AREA_FIELD("customPaperSize.size.x", customPaperSize.size.x),
    QXSIM_AREA_FIELD("customPaperSize.size.y", customPaperSize.size.y),
    QXSIM_AREA_FIELD("customPaperSize.unit", customPaperSize.unit),
    QXSIM_AREA_FIELD("areaSelected", areaSelected),
    QXSIM_AREA_FIELD("selectArea.offsetX", selectArea.offsetX),
    QXSIM_AREA_FIELD("selectArea.offsetY", selectArea.offsetY),
    QXSIM_AREA_FIELD("selectArea.width", selectArea.width),
    QXSIM_AREA_FIELD("selectArea.height", selectArea.height),
    QXSIM_AREA_FIELD("selectArea.unit", selectArea.unit),
    QXSIM_FIELD("brightness", brightness),
    QXSIM_FIELD("contrast", contrast),
    QXSIM_FIELD("duplextype", duplextype),
    QXSIM_FIELD("paperSource", paperSource),
    QXSIM_FIELD("landscapeMode", landscapeMode),
    QXSIM_FIELD("autoCrop", enhanced_autoCrop),
    QXSIM_FIELD("deskew", enhanced_deskew),
    QXSIM_FIELD("imageMerge", enhanced_imageMerge),
    QXSIM_FIELD("blankRemoval.remove", blankRemoval.remove),
    QXSIM_FIELD("blankRemoval.level", blankRemoval.level),
    QXSIM_FIELD("multifeedDetect", enhanced_multifeedDetect),
};
const size_t kQxsimParamFieldCount = sizeof(kQxsimParamFields) / sizeof(kQxsimParamFields[0]);

// One-byte fields are widened without sign, so 0xff reads as 255. Any other size is read as four
// bytes, so a table row must name a field of one or four bytes. The memcpy avoids an int32_t
// access through a cast pointer.
int32_t qxsim_param_get(const ScanParam& param, const QxsimParamField& field) {
  const auto* base = reinterpret_cast<const unsigned char*>(&param) + field.offset;
  if (field.size == 1) return *base;
  int32_t v;
  std::memcpy(&v, base, sizeof v);
  return v;
}

// The mirror of qxsim_param_get. A one-byte field keeps the low eight bits only: 300 is stored as
// 44.
void qxsim_param_set(ScanParam& param, const QxsimParamField& field, int32_t value) {
  auto* base = reinterpret_cast<unsigned char*>(&param) + field.offset;
  if (field.size == 1) {
    *base = static_cast<unsigned char>(value);
    return;
  }
  std::memcpy(base, &value, sizeof value);
}

// An empty path turns the trace off, and a file that cannot be opened drops the line silently.
// O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail if
// the last path component is a symbolic link.
void qxsim_trace_write(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  std::string out = line + "\n";
  const char* p = out.data();
  size_t left = out.size();
  // A write may take only part of the line, so the loop resumes after the bytes taken. An
  // interrupted call is repeated; another error gives up the rest.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

// The leading space lets calls be chained. A 64-bit value needs at most 20 characters, which
// leaves 73 for the name before snprintf cuts the text.
void qxsim_trace_int(std::string& line, const char* name, int64_t value) {
  char buf[96];
  snprintf(buf, sizeof buf, " %s=%lld", name, static_cast<long long>(value));
  line += buf;
}

void qxsim_trace_hex(std::string& line, const char* name, uint64_t value) {
  char buf[96];
  snprintf(buf, sizeof buf, " %s=0x%llx", name, static_cast<unsigned long long>(value));
  line += buf;
}

// A text field of at most max bytes, in double quotes; quotes, backslashes
// and bytes outside printable ASCII are written as \xNN.
void qxsim_trace_text(std::string& line, const char* name, const char* text, size_t max) {
  line += ' ';
  line += name;
  line += "=\"";
  // The field need not end in a NUL: at most max bytes are looked at.
  size_t n = strnlen(text, max);
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so that byte 0xe9 prints as \xe9 and not sign-extended.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      line += buf;
    } else {
      line += static_cast<char>(c);
    }
  }
  line += '"';
}

void qxsim_trace_params(std::string& line, const ScanParam& param) {
  for (size_t i = 0; i < kQxsimParamFieldCount; ++i)
    qxsim_trace_int(line, kQxsimParamFields[i].name, qxsim_param_get(param, kQxsimParamFields[i]));
}

void qxsim_trace_block(std::string& line, const ScannedBmpData& block) {
  // Only the address is logged; the pixels are not touched, so the pointer need not be readable.
  qxsim_trace_hex(line, "ptr", reinterpret_cast<uintptr_t>(block.pDataPtr));
  qxsim_trace_int(line, "dataSize", block.dataSize);
  qxsim_trace_int(line, "depth", block.depth);
  qxsim_trace_int(line, "width", block.width);
  qxsim_trace_int(line, "height", block.height);
  qxsim_trace_int(line, "bytesPerLine", block.bytesPerLine);
  qxsim_trace_int(line, "skip", block.skip);
}

namespace {

// Splits at spaces outside double quotes; the quotes stay in the word. The views point into line,
// which must outlive them.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  // Runs one step past the end to emit the last word.
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && line[i] == '"') quoted = !quoted;
    if (i == line.size() || (line[i] == ' ' && !quoted)) {
      if (i > start) out.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// Words without '=' and unknown names are skipped. On false, bad holds the offending word, and
// fields set by earlier words remain changed in job.
bool qxsim_parse_job_words(std::string_view line, QxsimJobInput& job, std::string& bad) {
  for (std::string_view word : split_words(line)) {
    size_t eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = word.substr(0, eq);
    std::string_view value = word.substr(eq + 1);
    int64_t v = 0;
    if (name == "source") {
      job.source = value == "feeder" ? QXSIM_FEEDER : value == "card" ? QXSIM_CARD : QXSIM_FLATBED;
      continue;
    }
    if (name == "sheets") {
      // An unusable count leaves job.sheets as it was and is not reported.
      if (qxsim_parse_int(value, v) && v >= 0 && v <= 10000) job.sheets = static_cast<int32_t>(v);
      continue;
    }
    for (size_t i = 0; i < kQxsimParamFieldCount; ++i) {
      if (name != kQxsimParamFields[i].name) continue;
      if (!qxsim_parse_int(value, v) || v < INT32_MIN || v > INT32_MAX) {
        bad = std::string(word);
        return false;
      }
      qxsim_param_set(job.param, kQxsimParamFields[i], static_cast<int32_t>(v));
    }
  }
  return true;
}
