// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Diagnosis, ping test, logging switch and saved configurations of the
// configuration tool.
#include "diagnosis.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "fileio.h"
#include "models.h"
#include "netdevfile.h"
#include "netdevice.h"
#include "orvanescan3config.h"
#include "paths.h"
#include "process.h"
#include "report.h"
#include "textin.h"

static constexpr const char kSeparator[] = "-----------------------------";
// The log line as the backend and the maker's programs expect it in the
// network device file (file content, not a path this program opens).
static constexpr const char kLogLine[] = "log=/tmp/zk_sane.log , 1 , w\n";
// The diagnosis's fixed commands, run through the shell as they stand.
static constexpr const char* kDiagnosisCommands[] = {
    "cat /etc/fstab", "sane-find-scanner", "ls -R -all /proc/bus/usb", "cat /proc/bus/usb/devices", "scanimage -L",
};
// Deadline of each ping, in seconds.
static constexpr const char kPingDeadline[] = "10";

int system2(const char* command) {
  std::printf("%s\n", command);
  std::fflush(stdout);
  return std::system(command);
}

static void separator() {
  std::puts(kSeparator);
  std::fflush(stdout);
}

int zksane_diagnosis() {
  for (const char* command : kDiagnosisCommands) {
    separator();
    system2(command);
  }
  separator();
  if (d_level >= 3) {
    scan_model_directory();
    debug_disp_model_info();
  }
  separator();
  if (d_level >= 3) query_available_models();
  std::puts("ping");
  return test_ping();
}

static bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string find_ping(const char* path_list) {
  if (path_list != nullptr) {
    std::string_view rest = path_list;
    for (;;) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // An empty entry stands for the current directory, as for execvp.
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/ping";
      if (is_executable_file(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* fallback : {"/usr/bin/ping", "/bin/ping"}) {
    if (is_executable_file(fallback)) return fallback;
  }
  return std::string();
}

int test_ping() {
  int num = get_net_device_num();
  if (num == 0) return check_netdev_readable();
  if (int status = check_netdev_whole()) return status;
  if (netini_backend_entries < root_netini.size()) {
    char text[200];
    std::snprintf(text, sizeof text, "%s is larger than the backend reads (%zu bytes): it offers none of the last %zu entries",
                  PATH_TOOL_NETDEV, kNetDeviceFileBudget, root_netini.size() - netini_backend_entries);
    report(TOOL_OK, "warning", text);
  }
  std::string ping = find_ping(std::getenv("PATH"));
  char name[64];
  char address[64];
  for (int i = num - 1; i >= 0; --i) {
    std::printf("test %s\n", get_net_ini_value(i, NET_NAME, name, sizeof name) ? name : "");
    if (get_net_ini_value(i, NET_NODE, address, sizeof address) == nullptr &&
        get_net_ini_value(i, NET_IP, address, sizeof address) == nullptr) {
      continue;
    }
    std::printf("ping %s -w %s\n\n", shown(address).c_str(), kPingDeadline);
    std::fflush(stdout);
    // Options first and the end-of-options marker before the address, so
    // that no address can be read as an option.
    if (!ping.empty()) run_and_wait(ping, {"ping", "-w", kPingDeadline, "--", address});
  }
  return TOOL_OK;
}

// Rewrites the network device file under its lock with `first_line` on top
// and each line through `edit`.
static int change_netdev(std::string_view first_line, const LineEdit& edit) {
  NetdevChange change;
  if (int status = begin_netdev_change(change)) return status;
  return stage_and_rewrite_netdev(change, first_line, edit);
}

int loggingon() {
  return change_netdev(kLogLine, [](std::string&) {});
}

int loggingoff() {
  // The log line goes whole, leaving an empty line; "log=" inside an entry
  // is the entry's own text.
  return change_netdev("", [](std::string& line) {
    if (is_netdev_log_line(line)) line.clear();
  });
}

bool make_filename(const char* argument, char* out, size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  if (argument == nullptr || strnlen(argument, 3) < 3) return false;
  const char* label = argument + 3;
  if (std::strchr(label, '/') != nullptr) return false;
  std::string path = std::string(PATH_TOOL_DIR) + label + ".zksaneconfig5";
  if (path.size() > 511 || path.size() >= size) return false;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

int save_load_current_config(int direction, const char* path) {
  const char* from = direction == 0 ? PATH_TOOL_NETDEV : path;
  const char* to = direction == 0 ? path : PATH_TOOL_NETDEV;
  // Restoring changes the network device file; saving reads it whole.
  FileLock lock;
  if (int status = lock_netdev(lock)) return status;
  FileError fail;
  // No link is followed in the save folder: a saved configuration is a
  // file of its own there, private to root (0600 when it is made).
  std::FILE* in = direction == 0 ? open_for_copy(from, &fail) : open_saved_config(from, &fail);
  if (in == nullptr) return report_file_error(fail);
  const auto copy = [&](std::FILE* out) { return copy_stream(in, out); };
  bool ok = direction == 0 ? replace_file(to, copy, &fail, nullptr, nullptr, 0600, false) : replace_netdev(copy, &fail);
  std::fclose(in);
  return ok ? TOOL_OK : report_file_error(fail);
}
