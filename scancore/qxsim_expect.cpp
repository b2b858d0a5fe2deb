// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// qxsim-expect: writes the image that a front end must receive for one page
// of a job of the simulated scan-core library, as PNM (P6 colour, P5 gray,
// P4 1-bit), or describes the job's pages.
//
//   qxsim-expect [-p PROFILE] [-t TRACE [-j JOB] | -s LINE] [FIELD=VALUE...]
//                (-n PAGE [-o OUT] | -i)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qxsim.h"

namespace {

// Covers more than bad arguments: a profile or trace that cannot be loaded, a bad field value and
// a failed write of the image all end with 1.
constexpr int kExitUsage = 1;
// The request was understood but there is nothing to compare with: the job is refused, the page
// lies past its end, or the page carries no deliverable image.
constexpr int kExitNoImage = 2;

struct Options {
  std::string profile;
  std::string trace;
  std::string line;
  int64_t job = 0;  // 0: the last started job
  // 0 means that -n was not given; parse_args rejects values below 1, so the two cannot be
  // confused.
  int64_t page = 0;
  std::string out;
  bool info = false;
  std::vector<std::string> fields;
};

void usage() {
  fprintf(stderr,
          "usage: qxsim-expect [-p PROFILE] [-t TRACE [-j JOB] | -s LINE] [FIELD=VALUE...] (-n PAGE [-o OUT] | -i)\n"
          "  PROFILE  profile file (default: $QXSIM_PROFILE, else the built-in device)\n"
          "  TRACE    trace file: the ScanParam of its JOBth accepted StartScanning line (default: the last)\n"
          "  LINE     a StartScanning trace line\n"
          "  FIELD    a ScanParam field under its trace name, or source/sheets\n"
          "  -n PAGE  write the expected PNM of page PAGE to OUT (default: standard output)\n"
          "  -i       describe the job and its pages\n");
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value it takes, so the loop does not read that word again as an option.
    // It fails when the option is the last word.
    auto value = [&](std::string& dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    auto number = [&](int64_t& dst) {
      std::string v;
      return value(v) && qxsim_parse_int(v, dst) && dst >= 1;
    };
    bool ok = true;
    if (a == "-p") ok = value(o.profile);
    else if (a == "-t") ok = value(o.trace);
    else if (a == "-s") ok = value(o.line);
    else if (a == "-j") ok = number(o.job);
    else if (a == "-n") ok = number(o.page);
    else if (a == "-o") ok = value(o.out);
    else if (a == "-i") o.info = true;
    else if (a.find('=') != std::string::npos && a[0] != '-') o.fields.push_back(a);
    else ok = false;
    if (!ok) return false;
  }
  // One of -i and -n is required. With both, main describes the job and writes no image.
  return o.info || o.page > 0;
}

bool accepted_start(const std::string& line) {
  return line.rfind("StartScanning ", 0) == 0 && line.find(" result=0x0") != std::string::npos;
}

// Each accepted line overwrites the previous one in line. With job 0 the early return never fires,
// as seen is at least 1 there, so the last accepted line remains. With three accepted lines, -j 2
// stops at the second, and -j 5 reads to the end and fails with seen at 3.
bool find_start_line(const Options& o, std::string& line) {
  std::ifstream in(o.trace);
  if (!in) {
    fprintf(stderr, "qxsim-expect: cannot read trace %s\n", o.trace.c_str());
    return false;
  }
  std::string l;
  int64_t seen = 0;
  while (std::getline(in, l)) {
    if (!accepted_start(l)) continue;
    ++seen;
    line = l;
    if (seen == o.job) return true;
  }
  if (seen == 0 || (o.job != 0 && seen < o.job)) {
    fprintf(stderr, "qxsim-expect: no accepted StartScanning line %lld in %s\n", static_cast<long long>(o.job),
            o.trace.c_str());
    return false;
  }
  return true;
}

bool write_pnm(const Options& o, const QxsimPlan& plan, const QxsimPage& page) {
  // The whole page is rendered in memory before the output is opened. The caller must already have
  // ruled out pages without an image or with bogus dimensions.
  std::vector<uint8_t> data(static_cast<size_t>(page.data_bytes));
  qxsim_render(plan, page, data.data());
  FILE* f = o.out.empty() ? stdout : fopen(o.out.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "qxsim-expect: cannot write %s\n", o.out.c_str());
    return false;
  }
  const char* magic = plan.depth == 24 ? "P6" : plan.depth == 8 ? "P5" : "P4";
  // The header scanimage writes, so that its files compare byte for byte.
  fprintf(f, "%s\n# SANE data follows\n%d %d\n", magic, page.width, page.height);
  if (plan.depth != 1) fprintf(f, "255\n");
  // Bytes of one row in the file, without padding. A width of 1001 gives 3003 bytes at depth 24,
  // 1001 at depth 8 and (1001 + 7) / 8 = 126 at depth 1.
  size_t sent = plan.depth == 24 ? 3 * static_cast<size_t>(page.width)
                : plan.depth == 8 ? static_cast<size_t>(page.width)
                                  : (static_cast<size_t>(page.width) + 7) / 8;
  std::vector<uint8_t> line(sent);
  for (int32_t y = 0; y < page.height; ++y) {
    // Rows are line_bytes apart in the rendered buffer, which may be more than the sent bytes that
    // are written.
    const uint8_t* src = data.data() + static_cast<size_t>(y) * static_cast<size_t>(page.line_bytes);
    // In P4 a set bit is black, the opposite of the rendered data, so whole bytes are inverted,
    // including the unused bits at the end of a row.
    for (size_t i = 0; i < sent; ++i) line[i] = plan.depth == 1 ? static_cast<uint8_t>(~src[i]) : src[i];
    fwrite(line.data(), 1, sent, f);
  }
  // The stream's error flag stays set, so one test after the loop covers the header and every row.
  bool ok = !ferror(f);
  // fclose stands before ok so that the file is closed even after an earlier error. Buffered data
  // may fail to reach the disk only at this point, so its result counts too; standard output is
  // flushed instead.
  if (f != stdout) ok = fclose(f) == 0 && ok;
  else ok = fflush(f) == 0 && ok;
  return ok;
}

void print_info(const QxsimProfile& profile, const QxsimPlan& plan) {
  const char* src = plan.source == QXSIM_FEEDER ? "feeder" : plan.source == QXSIM_CARD ? "card" : "flatbed";
  printf("pages=%d source=%s sheets=%d sides=%d width=%d height=%d depth=%d line_bytes=%d\n", plan.pages, src,
         plan.sheets, plan.sides, plan.width, plan.height, plan.depth, plan.line_bytes);
  for (int32_t n = 1; n <= plan.pages; ++n) {
    QxsimPage p = qxsim_page(profile, plan, n);
    printf("page=%d sheet=%d side=%s result=0x%x image=%d skip=%d bogus=%d tag=%d width=%d height=%d\n", n,
           p.sheet, p.side ? "back" : "front", p.result, p.has_image ? 1 : 0, p.skip ? 1 : 0, p.bogus ? 1 : 0,
           qxsim_page_tag(n, p.side), p.width, p.height);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, o)) {
    usage();
    return kExitUsage;
  }
  // The environment is consulted only when -p gave no profile.
  if (o.profile.empty() && getenv("QXSIM_PROFILE")) o.profile = getenv("QXSIM_PROFILE");
  QxsimProfile profile;
  if (!qxsim_load_profile(o.profile, profile)) return kExitUsage;

  // The line found in the trace replaces one given with -s. Passing o.line as the output is
  // possible because the search reads only the trace and job members of o.
  if (!o.trace.empty() && !find_start_line(o, o.line)) return kExitUsage;
  QxsimJobInput job;
  std::string bad;
  if (!qxsim_parse_job_words(o.line, job, bad)) {
    fprintf(stderr, "qxsim-expect: bad value in %s\n", bad.c_str());
    return kExitUsage;
  }
  // The fields go into the same job after the trace line's words, in command-line order.
  for (const std::string& w : o.fields)
    if (!qxsim_parse_job_words(w, job, bad)) {
      fprintf(stderr, "qxsim-expect: bad value in %s\n", bad.c_str());
      return kExitUsage;
    }

  // A negative sheet count means that the job names none, and the profile's count applies; an
  // explicit 0 is kept.
  int32_t sheets = job.sheets >= 0 ? static_cast<int32_t>(job.sheets) : profile.sheets;
  uint32_t adf = profile.adf_inserted >= 0 ? static_cast<uint32_t>(profile.adf_inserted) : (sheets > 0 ? 2u : 0u);
  // A source named by the job overrides both the profile's setting and the guess from the sheet
  // count. With adf_inserted at -1 and 3 sheets adf is 2, but a job that names the card sets it to
  // 0.
  if (job.source != 0) adf = job.source == QXSIM_FEEDER ? 2u : 0u;
  QxsimPlan plan;
  std::string reason;
  uint32_t r = qxsim_plan_job(profile, job.param, sheets, adf, plan, reason);
  if (r != 0) {
    fprintf(stderr, "qxsim-expect: the library refuses this job (result 0x%x, %s)\n", r, reason.c_str());
    return kExitNoImage;
  }
  // Must come before the page checks, since o.page may still be 0 with -i.
  if (o.info) {
    print_info(profile, plan);
    return 0;
  }
  // The lower bound was checked when -n was parsed. This upper bound also keeps the narrowing to
  // int32_t below from changing the number.
  if (o.page > plan.pages) {
    fprintf(stderr, "qxsim-expect: the job has %d pages, not %lld\n", plan.pages, static_cast<long long>(o.page));
    return kExitNoImage;
  }
  QxsimPage page = qxsim_page(profile, plan, static_cast<int32_t>(o.page));
  if (!page.has_image || page.bogus) {
    fprintf(stderr, "qxsim-expect: page %lld carries no deliverable image (result 0x%x%s)\n",
            static_cast<long long>(o.page), page.result, page.bogus ? ", bogus dimensions" : "");
    return kExitNoImage;
  }
  return write_pnm(o, plan, page) ? 0 : kExitUsage;
}
