// Diagnosis, ping test, logging switch and saved configurations of the
// configuration tool.
#include "diagnosis.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fileio.h"
#include "models.h"
#include "netdevice.h"
#include "orvanescan3config.h"
#include "paths.h"
#include "process.h"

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

void zksane_diagnosis() {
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
  test_ping();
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

void test_ping() {
  int num = get_net_device_num();
  std::string ping = find_ping(std::getenv("PATH"));
  char name[64];
  char address[64];
  for (int i = num - 1; i >= 0; --i) {
    std::printf("test %s\n", get_net_ini_value(i, NET_NAME, name, sizeof name) ? name : "");
    if (get_net_ini_value(i, NET_NODE, address, sizeof address) == nullptr &&
        get_net_ini_value(i, NET_IP, address, sizeof address) == nullptr) {
      continue;
    }
    std::printf("ping %s -w %s\n\n", address, kPingDeadline);
    std::fflush(stdout);
    // Options first and the end-of-options marker before the address, so
    // that no address can be read as an option.
    if (!ping.empty()) run_and_wait(ping, {"ping", "-w", kPingDeadline, "--", address});
  }
}

int loggingon() {
  TempFile tmp;
  if (!make_temp_file(tmp, PATH_TOOL_TEMP_TEMPLATE)) return -1;
  std::FILE* f = std::fopen(tmp.path.c_str(), "a");
  if (f == nullptr) return -1;
  bool ok = std::fputs(kLogLine, f) >= 0;
  if (std::fclose(f) != 0 || !ok) return -1;
  if (!copy_file(PATH_TOOL_NETDEV, tmp.path.c_str(), "a") && !is_absent(PATH_TOOL_NETDEV)) return 0;
  rewrite_unique_lines(PATH_TOOL_NETDEV, tmp.path.c_str(), [](std::string&) {});
  return 0;
}

int loggingoff() {
  TempFile tmp;
  if (!make_temp_file(tmp, PATH_TOOL_TEMP_TEMPLATE)) return -1;
  if (!copy_file(PATH_TOOL_NETDEV, tmp.path.c_str(), "w") && !is_absent(PATH_TOOL_NETDEV)) return 0;
  rewrite_unique_lines(PATH_TOOL_NETDEV, tmp.path.c_str(), [](std::string& line) { cut_at(line, "log="); });
  return 0;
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

// Writes every byte of the file `from` into `out`.
static bool copy_from(const char* from, std::FILE* out) {
  std::FILE* in = std::fopen(from, "rb");
  if (in == nullptr) return false;
  bool ok = copy_stream(in, out);
  std::fclose(in);
  return ok;
}

int save_load_current_config(int direction, const char* path) {
  const char* from = direction == 0 ? PATH_TOOL_NETDEV : path;
  const char* to = direction == 0 ? path : PATH_TOOL_NETDEV;
  return replace_file(to, [&](std::FILE* out) { return copy_from(from, out); }) ? 1 : 0;
}
