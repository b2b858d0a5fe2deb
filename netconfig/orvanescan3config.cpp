// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Command line and dispatch of orvanescan3config.
#include "orvanescan3config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "diagnosis.h"
#include "netdevice.h"
#include "report.h"

int32_t d_level = 0;

// Being constexpr, it also forms the case labels of run_command, so an option and its label cannot
// drift apart and two labels of equal value fail to compile. "-a" gives 0x2D61 and "-s:" gives
// 0x2D733A. Characters after the third do not count, so "-s:office" selects the same command as
// "-s:", while "-ab" differs from "-a".
static constexpr uint32_t selector_of(const char* arg) {
  if (arg == nullptr || arg[0] == '\0') return 0;
  // An argument of one character leaves its terminator as the low byte: "-" gives 0x2D00. The
  // casts to unsigned char keep bytes above 0x7F from being sign-extended into the upper bits.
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

const char* find_arg(char** args, int count, const char* key) {
  size_t key_len = std::strlen(key);
  for (int i = 1; i < count; ++i) {
    // Just the beginning is compared and the first match wins, so a key given twice takes its
    // earlier value.
    if (args[i] != nullptr && std::strncmp(args[i], key, key_len) == 0) return args[i];
  }
  return nullptr;
}

void get_1_element_from_arg(char** args, int count, const char* key, char* out, size_t size) {
  const char* arg = find_arg(args, count, key);
  // Size 0 must leave here, because size - 1 below would wrap to the largest size_t.
  if (size == 0 || arg == nullptr) return;
  const char* value = arg + std::strlen(key);
  size_t n = std::strcspn(value, "\t");
  if (n > size - 1) n = size - 1;
  std::memcpy(out, value, n);
  out[n] = '\0';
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
      // One digit read with value 0 means that the group began with 0: "0" alone passes, "01" is
      // refused at the 1.
      if (digits == 1 && group == 0) return false;  // a leading zero
      group = group * 10 + (*p - '0');
      // Tested after each digit, so group never passes 2559 and a long run of digits cannot
      // overflow it.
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
  // Catches too few groups: "10.20.30" passes the tests above with two dots.
  return dots == 3;
}

bool check_node_name(std::string_view node) {
  if (node.empty() || node.size() > kNodeNameMax) return false;
  // Must come before the loop, which knows no colon. The length limit above holds for literals
  // too, so a fully written one of 39 characters is refused.
  if (is_ipv6_literal(node)) return true;
  for (char c : node) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_ipv6_literal(std::string_view text) {
  char buf[64];
  // inet_pton needs a terminated string, which a string_view need not be, hence the copy. The
  // longest textual IPv6 address has 45 characters, so this limit refuses no valid one.
  if (text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in6_addr addr;
  return inet_pton(AF_INET6, buf, &addr) == 1;
}

bool check_model_name(std::string_view model) {
  if (model.size() > kModelMax || model.find_first_not_of(' ') == std::string_view::npos) return false;
  for (char c : model) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '+' && c <= '<' && c != ',') ||
                    std::string_view(" *()_#%$>?").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool check_model_value(std::string_view model) { return model.find_first_of("\",\t\r\n") == std::string_view::npos; }

// direction is 0 to save and 1 to load, as run_command passes it. arg is the whole argument with
// its "-s:" or "-l:"; make_filename forms the path from it.
static int save_or_load(int direction, const char* arg) {
  char path[512];
  if (!make_filename(arg, path, sizeof path)) {
    std::puts("Invalid parameter");
    return report(TOOL_REFUSED, arg, "invalid label (it holds \"/\" or is too long)");
  }
  int status = save_load_current_config(direction, path);
  if (status != TOOL_OK) std::puts("Invalid parameter");
  return status;
}

// An argument from args[2] on that is no key=value while some argument is:
// a registration was meant, and this word would be lost or taken for the
// network configuration program's argument. Null when there is none.
static const char* stray_argument(int count, char** args) {
  // The word is at first just remembered, since a key=value after it may still show that a
  // registration was meant: "-a office model=X" gives "office".
  const char* stray = nullptr;
  bool registration = false;
  for (int i = 2; i < count; ++i) {
    if (std::strchr(args[i], '=') != nullptr) {
      registration = true;
    } else if (stray == nullptr) {
      stray = args[i];
    }
  }
  return registration ? stray : nullptr;
}

static int add_command(int count, char** args) {
  if (count < 3) return gui_add_network_device(nullptr), TOOL_OK;
  if (const char* stray = stray_argument(count, args))
    return report(TOOL_REFUSED, stray, "not a key=value argument (name=, model=, ip=, nodename=)");
  // stray_argument has let the line through, so if args[2] has no "=" then no later argument has
  // one either. args[2] is then passed on, cut to 511 characters.
  if (std::strchr(args[2], '=') == nullptr) {
    std::string argument(args[2], strnlen(args[2], 511));
    gui_add_network_device(argument.c_str());
    return TOOL_OK;
  }
  return add_network_device(count, args);
}

static int run_command(int count, char** args) {
  const char* first = count > 1 ? args[1] : nullptr;
  switch (selector_of(first)) {
    case selector_of("-a"): return add_command(count, args);
    case selector_of("-r"): return remove_network_device(count, args);
    case selector_of("-d"): d_level = 0; return zksane_diagnosis();
    case selector_of("-D3"): d_level = 3; return zksane_diagnosis();
    case selector_of("-p"): return test_ping();
    case selector_of("-s:"): return save_or_load(0, first);
    case selector_of("-l:"): return save_or_load(1, first);
    case selector_of("-LI"): return loggingon();
    case selector_of("-LO"): return loggingoff();
    case selector_of("-i"): return TOOL_OK;
    case 0:
    case selector_of("-h"):
    case selector_of("-H"):
    case selector_of("-?"):
    case selector_of("-q"): display_usage(); return TOOL_OK;
    // report() flushes standard output before it writes, so the usage text comes ahead of the
    // error.
    default: display_usage(); return report(TOOL_REFUSED, first, "unknown option");
  }
}

int tool_main(int count, char** args) {
  int status = run_command(count, args);
  // An output error of any earlier flush (the ping test flushes before each
  // ping) counts as well as one of the last.
  errno = 0;
  // ferror keeps an error of an earlier flush even when this one succeeds; errno may then still be
  // 0, which gives the plain "write error". A command's own failure status is not replaced.
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (failed && status == TOOL_OK)
    status = report(TOOL_FILE_ERROR, "standard output", errno != 0 ? std::strerror(errno) : "write error");
  return status;
}
