// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The simulated scan-core library's parsers: a profile, then (after a line
// "--") the words of a StartScanning trace line; the job they describe is
// planned and its first pages described and, when small, rendered.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qxsim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view profile_text = in;
  std::string_view line = "resolutionX=100 resolutionY=100 colortype=5 areaSelected=0 customPaperSize.size.x=2540 "
                          "customPaperSize.size.y=2540 customPaperSize.unit=1 paperSource=2 duplextype=1";
  size_t sep = in.find("\n--\n");
  if (sep != std::string_view::npos) {
    profile_text = in.substr(0, sep);
    line = in.substr(sep + 4);
  }
  QxsimProfile profile;
  if (!qxsim_parse_profile(profile_text, "fuzz", profile)) return 0;
  QxsimJobInput job;
  std::string bad;
  if (!qxsim_parse_job_words(line, job, bad)) return 0;
  QxsimPlan plan;
  std::string reason;
  int32_t sheets = job.sheets >= 0 ? job.sheets : profile.sheets;
  if (qxsim_plan_job(profile, job.param, sheets, job.source == QXSIM_FEEDER ? 2 : 0, plan, reason) != 0) return 0;
  for (int32_t n = 1; n <= plan.pages && n <= 8; ++n) {
    QxsimPage page = qxsim_page(profile, plan, n);
    if (page.has_image && page.data_bytes <= (1 << 20)) {
      std::vector<uint8_t> buf(static_cast<size_t>(page.data_bytes));
      qxsim_render(plan, page, buf.data());
    }
  }
  return 0;
}
