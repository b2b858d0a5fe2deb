// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// usbbed: runs a program beside emulated USB devices.
//
//   umockdev-wrapper usbbed DEVICES -- PROGRAM [ARGUMENT...]
//
// DEVICES is a file in the format of usb_testbed_parse. The testbed (with
// the manufacturer-string handlers) lives in this process and serves the
// program, which inherits the umockdev environment. When the program has
// ended, usbbed reports on standard error how many device files were opened
// and whether any was left open, and exits with the program's status, or 3
// when a device file was left open.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "usb_testbed.h"

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: umockdev-wrapper usbbed DEVICES -- PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<EmulatedUsbDevice> devices;
  if (!in || !usb_testbed_parse(text.str(), devices)) {
    std::fprintf(stderr, "usbbed: cannot read the devices from %s\n", argv[1]);
    return 2;
  }
  UsbTestbed* bed = usb_testbed_create(devices);
  if (bed == nullptr) return 2;

  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("usbbed: fork");
    usb_testbed_destroy(bed);
    return 2;
  }
  if (child == 0) {
    execvp(argv[3], argv + 3);
    std::perror(argv[3]);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  const bool closed = usb_testbed_wait_all_closed(bed);
  std::fprintf(stderr, "usbbed: %d device opens, %d left open\n", usb_testbed_opens(bed),
               usb_testbed_open_handles(bed));
  usb_testbed_destroy(bed);
  if (!closed) return 3;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
