// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Discovery benchmark: the time of sane_init + sane_exit against the size of
// its inputs (model directories, network device files, emulated USB
// devices), with mDNS browsing off. Writes its inputs below the build's
// PELORA_ROOT; run it under umockdev-wrapper (scripts/bench.sh does).
//
// Prints one line per case: the input, the median time of a cycle in
// microseconds, and the time per input line above the default installation's
// cycle (constant across the sizes of one kind means linear growth).
#include <sane/sane.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paths.h"

namespace fs = std::filesystem;

extern "C" SANE_Status sane_pelora1_init(SANE_Int*, SANE_Auth_Callback);
extern "C" void sane_pelora1_exit(void);
extern "C" SANE_Status sane_pelora1_get_devices(const SANE_Device***, SANE_Bool);

static void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

static void write_models(int files, int lines);

static void reset_inputs() {
  fs::remove_all(PATH_BACKEND_MODEL_DIR);
  fs::create_directories(PATH_BACKEND_MODEL_DIR);
  write_text(PATH_BACKEND_SETTINGS, "Browse=0\n");
  write_text(PATH_BACKEND_NETDEV, "");
}

// `files` model files of `lines` model lines each; the simulated scanner's
// model "ABC100" is the last line of the last file.
static void write_models(int files, int lines) {
  for (int f = 0; f < files; ++f) {
    std::string text = "[Support Model]\n";
    for (int l = 0; l < lines; ++l) {
      bool last = f == files - 1 && l == lines - 1;
      char line[96];
      std::snprintf(line, sizeof line, "0x%x,305,1,\"%s%d\",4,8\n", last ? 0x1234 : 0x2000 + f * lines + l,
                    last ? "ABC" : "MODEL", last ? 100 : f * lines + l);
      text += line;
    }
    write_text(fs::path(PATH_BACKEND_MODEL_DIR) / ("models" + std::to_string(f) + ".ini"), text);
  }
}

static void write_netdev(int lines) {
  std::string text;
  for (int l = 0; l < lines; ++l) {
    char line[128];
    std::snprintf(line, sizeof line, "DEVICE=scan%d , \"ABC100\" , Unknown , IP-ADDRESS=10.%d.%d.%d \n", l,
                  (l >> 16) & 255, (l >> 8) & 255, l & 255);
    text += line;
  }
  write_text(PATH_BACKEND_NETDEV, text);
}

static std::string usb_device(int n) {
  char text[512];
  std::snprintf(text, sizeof text,
                "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%d\nN: bus/usb/001/%03d\n"
                "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/001/%03d\n"
                "A: busnum=1\\n\nA: devnum=%d\\n\n"
                "H: descriptors=1201000200000040a5f034120001010203010902120001010080320904000000ff000000\n",
                n + 1, n + 2, n + 2, n + 2);
  return text;
}

// One sane_init + sane_get_devices + sane_exit cycle, in microseconds;
// `devices` is the number of devices the list must hold.
static double one_cycle_us(int devices) {
  auto start = std::chrono::steady_clock::now();
  SANE_Int version = 0;
  if (sane_pelora1_init(&version, nullptr) != SANE_STATUS_GOOD) {
    std::fprintf(stderr, "sane_init failed (is the stand-in library on LD_LIBRARY_PATH?)\n");
    std::exit(1);
  }
  const SANE_Device** list = nullptr;
  sane_pelora1_get_devices(&list, SANE_FALSE);
  int n = 0;
  while (list && list[n]) ++n;
  sane_pelora1_exit();
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  if (n != devices) {
    std::fprintf(stderr, "expected %d devices, found %d\n", devices, n);
    std::exit(1);
  }
  return us;
}

static double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Median of `runs` cycles, in microseconds.
static double cycle_us(int runs, int devices) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(one_cycle_us(devices));
  return median(t);
}

// The default installation's inputs, kept beside the case's: the model
// directory and the network device file with ".base" appended. swap_inputs
// exchanges them by renaming, so that the default's cycles run between the
// case's (a rename is not timed).
static const std::string kBaseSuffix = ".base";

static void swap_path(const std::string& path) {
  const std::string base = path + kBaseSuffix, aside = path + ".aside";
  fs::rename(path, aside);
  fs::rename(base, path);
  fs::rename(aside, base);
}

static void swap_inputs() {
  swap_path(PATH_BACKEND_MODEL_DIR);
  swap_path(PATH_BACKEND_NETDEV);
}

// Writes the default installation's inputs beside the case's.
static void write_base_inputs() {
  const std::string models = PATH_BACKEND_MODEL_DIR, netdev = PATH_BACKEND_NETDEV;
  fs::rename(models, models + ".aside");
  fs::rename(netdev, netdev + ".aside");
  fs::create_directories(models);
  write_text(netdev, "");
  write_models(1, 1);
  fs::remove_all(models + kBaseSuffix);
  fs::rename(models, models + kBaseSuffix);
  fs::rename(netdev, netdev + kBaseSuffix);
  fs::rename(models + ".aside", models);
  fs::rename(netdev + ".aside", netdev);
}

static void remove_base_inputs() {
  fs::remove_all(std::string(PATH_BACKEND_MODEL_DIR) + kBaseSuffix);
  fs::remove(std::string(PATH_BACKEND_NETDEV) + kBaseSuffix);
}

struct Paired {
  double case_us;      // median of the case's cycles
  double base_us;      // median of the default's cycles, run between them
  double above_us;     // median of the differences of each pair
};

// `runs` pairs of cycles: the default installation, then the case; each
// case is compared with the default measured next to it, pair by pair.
static Paired paired_cycles(int runs, int devices) {
  write_base_inputs();
  std::vector<double> c, b, d;
  for (int i = 0; i < runs; ++i) {
    swap_inputs();
    const double base = one_cycle_us(0);
    swap_inputs();
    const double us = one_cycle_us(devices);
    c.push_back(us);
    b.push_back(base);
    d.push_back(us - base);
  }
  remove_base_inputs();
  return {median(c), median(b), median(d)};
}

// Prints one case; returns its time per input line above the default.
static double report(const char* what, int size, const Paired& p) {
  const double per_line = p.above_us / size;
  std::printf("%-34s %9.0f us   %7.3f us per line above the default (%.0f us beside it)\n", what, p.case_us,
              per_line, p.base_us);
  return per_line;
}

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  std::printf("sane_init + sane_get_devices + sane_exit, median of %d cycles, mDNS browsing off\n\n", runs);

  reset_inputs();
  write_models(1, 1);
  const double base = cycle_us(runs, 0);
  std::printf("%-34s %9.0f us\n", "default (1 model line, no scanner)", base);

  double model_per_line[4] = {};
  int n = 0;
  for (int files : {1, 10, 100, 1000}) {
    reset_inputs();
    write_models(files, 50);
    write_netdev(1);
    char what[64];
    std::snprintf(what, sizeof what, "model files: %d x 50 lines", files);
    model_per_line[n++] = report(what, files * 50, paired_cycles(runs, 1));
  }

  double netdev_per_line[4] = {};
  n = 0;
  for (int lines : {1, 100, 1000, 10000}) {
    reset_inputs();
    write_models(1, 50);
    write_netdev(lines);
    char what[64];
    std::snprintf(what, sizeof what, "network device file: %d lines", lines);
    netdev_per_line[n++] = report(what, lines, paired_cycles(runs, std::min(lines, 16)));
  }
  // Linear growth keeps the cost per line: the ratios stay near 1 (the
  // small cases are too close to the default to compare).
  std::printf("ratio per line, model files 50000 / 5000 lines:        %.2f   (target ~1: linear)\n",
              model_per_line[3] / model_per_line[2]);
  std::printf("ratio per line, network device file 10000 / 1000 lines: %.2f   (target ~1: linear)\n",
              netdev_per_line[3] / netdev_per_line[2]);

  // Registrations and model lines together: each registration is looked
  // up in the catalogue's index, and none once the list is full, so that
  // 10,000 registrations cost little more than one.
  double both[2] = {};
  n = 0;
  for (int lines : {1, 10000}) {
    reset_inputs();
    write_models(1000, 50);
    write_netdev(lines);
    both[n] = cycle_us(runs, std::min(lines, 16));
    std::printf("%-34s %9.0f us\n", lines == 1 ? "50000 model lines, 1 registration" :
                "50000 model lines, 10000 registr.", both[n]);
    ++n;
  }
  std::printf("ratio 50000 model lines with 10000 / with 1 registration: %.2f   (target <= 2)\n", both[1] / both[0]);

  if (umockdev_in_mock_environment() || std::getenv("LD_PRELOAD")) {
    UMockdevTestbed* bed = umockdev_testbed_new();
    for (int i = 0; i < 16; ++i) {
      GError* error = nullptr;
      if (!umockdev_testbed_add_from_string(bed, usb_device(i).c_str(), &error)) {
        std::fprintf(stderr, "umockdev: %s\n", error ? error->message : "?");
        return 1;
      }
    }
    reset_inputs();
    write_models(1, 50);
    std::printf("%-34s %9.0f us\n", "16 emulated USB devices", cycle_us(runs, 16));
    g_object_unref(bed);
  } else {
    std::printf("(USB case skipped: run under umockdev-wrapper)\n");
  }
  return 0;
}
