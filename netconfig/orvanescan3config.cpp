// Command line and dispatch of orvanescan3config.
#include "orvanescan3config.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "diagnosis.h"
#include "netdevice.h"

int32_t d_level = 0;

static constexpr uint32_t selector_of(const char* arg) {
  if (arg == nullptr || arg[0] == '\0') return 0;
  uint32_t value = (static_cast<uint32_t>(static_cast<unsigned char>(arg[0])) << 8) |
                   static_cast<unsigned char>(arg[1]);
  if (arg[1] != '\0' && arg[2] != '\0') value = (value << 8) | static_cast<unsigned char>(arg[2]);
  return value;
}

uint32_t command_selector(const char* arg) { return selector_of(arg); }

static const char* const HELP[] = {
    "USAGE: orvanescan3config [-OPTION]",
    "   OPTION:",
    "       -a name=FRIENDLY-NAME model=MODEL-NAME ip=xx.xx.xx.xx    ",
    "       -a name=FRIENDLY-NAME model=MODEL-NAME nodename=ZKN_xxxxx ",
    "                   : Add network scanner",
    "       -r FRIENDLY-NAME [FRIENDLY-NAME ...]",
    "                   : Remove network scanner",
    "       -q          : Query network scanners",
    "       -d          : Diagnosis",
    "       -p          : Ping (for network scanners)  ",
    "       -s:[LABEL]  : Save current configuration",
    "       -l:[LABEL]  : Load saved configuration",
};

void display_usage() {
  std::fputs(HELP[0], stdout);
  for (size_t i = 1; i < sizeof HELP / sizeof HELP[0]; ++i) std::printf("%s\n", HELP[i]);
}

void get_1_element_from_arg(char** args, int count, const char* key, char* out, size_t size) {
  if (size == 0) return;
  size_t key_len = std::strlen(key);
  for (int i = 1; i < count; ++i) {
    if (args[i] == nullptr || std::strncmp(args[i], key, key_len) != 0) continue;
    const char* value = args[i] + key_len;
    size_t n = std::strcspn(value, "\t");
    if (n > size - 1) n = size - 1;
    std::memcpy(out, value, n);
    out[n] = '\0';
    return;
  }
}

bool check_friendly_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool check_ipaddress_is_valid(const char* text) {
  if (text == nullptr || std::strlen(text) < 7) return false;
  int dots = 0;
  int group = 0;
  int digits = 0;
  for (const char* p = text;; ++p) {
    if (*p >= '0' && *p <= '9') {
      // Leading zeros are allowed, so only the value is bounded.
      group = group * 10 + (*p - '0');
      if (group > 255) return false;
      ++digits;
    } else if (*p == '.' || *p == '\0') {
      if (digits == 0) return false;  // leading, trailing or doubled dot
      if (*p == '\0') break;
      if (++dots > 3) return false;
      group = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  return dots == 3;
}

static void save_or_load(int direction, const char* arg) {
  char path[512];
  if (!make_filename(arg, path, sizeof path) || save_load_current_config(direction, path) == 0) {
    std::puts("Invalid parameter");
  }
}

static void add_command(int count, char** args) {
  if (count < 3) {
    gui_add_network_device(nullptr);
  } else if (std::strchr(args[2], '=') == nullptr) {
    std::string argument(args[2], strnlen(args[2], 511));
    gui_add_network_device(argument.c_str());
  } else {
    add_network_device(count, args);
  }
}

int tool_main(int count, char** args) {
  const char* first = count > 1 ? args[1] : nullptr;
  switch (selector_of(first)) {
    case selector_of("-a"): add_command(count, args); break;
    case selector_of("-r"): remove_network_device(count, args); break;
    case selector_of("-d"): d_level = 0; zksane_diagnosis(); break;
    case selector_of("-D3"): d_level = 3; zksane_diagnosis(); break;
    case selector_of("-p"): test_ping(); break;
    case selector_of("-s:"): save_or_load(0, first); break;
    case selector_of("-l:"): save_or_load(1, first); break;
    case selector_of("-LI"): loggingon(); break;
    case selector_of("-LO"): loggingoff(); break;
    case selector_of("-i"): break;
    default: display_usage(); break;
  }
  std::fflush(stdout);
  return 0;
}
