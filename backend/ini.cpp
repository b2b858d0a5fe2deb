// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Backend settings file lookups and the backend log.
//
// The settings file is a list of KEY=VALUE lines, read afresh on each
// lookup. The log level is fixed at sane_init; log lines go to standard
// error (levels 1 and 2) or are appended to the log file (levels 3 and 4).
#include "ini.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "paths.h"
#include "sanei.h"
#include "textin.h"

static constexpr const char kUnit[] = "ini";

int32_t nLogFile = 0;

namespace {

// The longest settings line kept. The rest of a longer line is skipped; such
// a line holds a value longer than any key's (SKEYAPP: 255 characters), so
// it always gives the default.
constexpr size_t kLineBuffer = 1024;

// Longest message of one log line; a longer message is cut.
constexpr size_t kMessageMax = 2048;
// Indents above this are written as this many spaces.
constexpr int kIndentMax = 64;

// Copies text (NULL = empty) into buffer, cut to fit with its terminator.
void copy_bounded(char* buffer, size_t size, const char* text) {
  const size_t len = text ? strnlen(text, size - 1) : 0;
  if (len) std::memcpy(buffer, text, len);
  buffer[len] = 0;
}

// The value of the key in one line read from the file, or an empty view
// with found = false when the line does not set the key.
std::string_view value_of(std::string_view line, std::string_view key, bool& found) {
  found = false;
  if (line.empty() || line[0] == '#') return {};
  if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
      line[key.size()] != '=')
    return {};
  found = true;
  return line.substr(key.size() + 1);
}

bool log_to_stderr() { return nLogFile == 1 || nLogFile == 2; }
bool log_to_file() { return nLogFile == 3 || nLogFile == 4; }

// Opens the log file for appending. The log lives in a directory that every
// user may write to, so it is written only where it cannot reach another
// file: an existing log must be a regular file with one link, owned by the
// caller (no symbolic link is followed); a missing one is created, readable
// by the caller only, by this call itself. -1 when neither holds.
int open_log_file() {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(PATH_BACKEND_LOG, kFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = open(PATH_BACKEND_LOG, kFlags | O_CREAT | O_EXCL, 0600);
      if (fd < 0 && errno == EEXIST) continue;  // made by someone else meanwhile: check it
    }
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid()) return fd;
    close(fd);
    return -1;
  }
  return -1;
}

// Appends one line to the log file; a line that cannot be written whole
// is dropped whole. The room for it is taken first, so that a full disk
// never leaves the start of a line, to which the next would be glued.
void append_to_log_file(const char* text, size_t len) {
  const int fd = open_log_file();
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || (fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(len)) != 0 &&
                              errno != EOPNOTSUPP && errno != ENOSYS)) {
    close(fd);
    return;
  }
  const ssize_t written = write(fd, text, len);
  if (written > 0 && static_cast<size_t>(written) < len) {
    // Where the room could not be taken beforehand: the stump goes again.
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (end >= written && ftruncate(fd, end - written) != 0) { /* the line stays cut */ }
  }
  close(fd);
}

// Whether SANE_DEBUG_PELORA1 asks for a line on standard error that the
// settings' log level does not send there already: level 1 the error
// points, 2 also the entry points' lines (indent 0), 3 and above every line.
bool debug_wants(int indent, bool error_point) {
  if (log_to_stderr()) return false;
  const int level = sanei_debug_pelora1;
  if (level >= 3) return true;
  if (level == 2) return error_point || indent == 0;
  return level == 1 && error_point;
}

// Sends one complete line to the destination of the current log level,
// and to standard error when the SANE debug level asks for it.
void emit_line(const char* text, size_t len, bool debug) {
  if (log_to_stderr() || debug) {
    std::fwrite(text, 1, len, stderr);
    std::fflush(stderr);
  }
  if (log_to_file()) append_to_log_file(text, len);
}

// Control characters of a text argument are written as "?", so that text
// from outside (mDNS names, file lines, paths) can neither split a log line
// nor send terminal escapes; the line ends of the format itself stay.
char printable(char c) { return (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c; }

// A message being formatted: `n` characters of `text` (room for `size`,
// terminator included) are written.
struct MessageOut {
  char* text;
  size_t size;
  size_t n;
};

// The arguments of a log line, handed between the formatting steps.
struct LogArgs {
  va_list ap;
};

// Appends as much of `part` as fits (the message stays terminated).
void append(MessageOut& out, std::string_view part) {
  const size_t room = out.size - 1 - out.n;
  const size_t k = part.size() < room ? part.size() : room;
  std::memcpy(out.text + out.n, part.data(), k);
  out.n += k;
  out.text[out.n] = 0;
}

// One conversion of the format: its text (with "*" where width or
// precision come from the arguments), those values, and its parts.
struct Conversion {
  char spec[32];
  int stars[2];
  int nstars;
  long precision;  // -1 when there is none
  std::string_view length;
  char conv;
};

// Reads the conversion at `p` (just past its "%"), taking the "*" values
// from the arguments. The position after it, or null when the format ends
// inside it or it is too long.
const char* parse_conversion(const char* start, const char* p, LogArgs& args, Conversion& c) {
  c.nstars = 0;
  c.precision = -1;
  while (*p != 0 && std::strchr("-+ #0'", *p) != nullptr) ++p;
  if (*p == '*') {
    c.stars[c.nstars++] = va_arg(args.ap, int);
    ++p;
  }
  while (*p >= '0' && *p <= '9') ++p;
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      c.stars[c.nstars] = va_arg(args.ap, int);
      c.precision = c.stars[c.nstars++];
      ++p;
    } else {
      c.precision = std::strtol(p, nullptr, 10);
    }
    while (*p >= '0' && *p <= '9') ++p;
  }
  const char* length = p;
  while (*p != 0 && std::strchr("hljztLq", *p) != nullptr) ++p;
  c.length = std::string_view(length, static_cast<size_t>(p - length));
  c.conv = *p;
  if (c.conv == 0 || static_cast<size_t>(p + 1 - start) >= sizeof c.spec) return nullptr;
  ++p;
  std::memcpy(c.spec, start, static_cast<size_t>(p - start));
  c.spec[p - start] = 0;
  return p;
}

// Formats `value` by the conversion and appends it.
template <typename T>
void append_value(MessageOut& out, const Conversion& c, T value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  char* at = out.text + out.n;
  const size_t room = out.size - out.n;
  int m;
  if (c.nstars == 0)
    m = std::snprintf(at, room, c.spec, value);
  else if (c.nstars == 1)
    m = std::snprintf(at, room, c.spec, c.stars[0], value);
  else
    m = std::snprintf(at, room, c.spec, c.stars[0], c.stars[1], value);
#pragma GCC diagnostic pop
  if (m < 0) {
    *at = 0;
    return;
  }
  out.n += static_cast<size_t>(m) < room ? static_cast<size_t>(m) : room - 1;
}

// A text argument with its control characters replaced, into `clean`.
const char* printable_text(const char* text, long precision, char (&clean)[kMessageMax]) {
  size_t most = sizeof clean - 1;  // only what can appear in the message
  if (precision >= 0 && static_cast<unsigned long>(precision) < most) most = static_cast<size_t>(precision);
  const size_t len = strnlen(text, most);
  for (size_t i = 0; i < len; ++i) clean[i] = printable(text[i]);
  clean[len] = 0;
  return clean;
}

// Takes an integer argument of the conversion's length (the types of the
// signed or the unsigned conversions, in the order of the modifiers none,
// l, ll, j, z, t) and appends it. "hh" and "h" arguments arrive as int.
template <typename Int, typename Long, typename LongLong, typename Max, typename Size, typename Diff>
void append_integer(MessageOut& out, const Conversion& c, LogArgs& args) {
  const std::string_view l = c.length;
  if (l == "l") return append_value(out, c, va_arg(args.ap, Long));
  if (l == "ll" || l == "q") return append_value(out, c, va_arg(args.ap, LongLong));
  if (l == "j") return append_value(out, c, va_arg(args.ap, Max));
  if (l == "z") return append_value(out, c, va_arg(args.ap, Size));
  if (l == "t") return append_value(out, c, va_arg(args.ap, Diff));
  append_value(out, c, va_arg(args.ap, Int));
}

// Takes the conversion's argument and appends it.
void append_argument(MessageOut& out, const Conversion& c, LogArgs& args) {
  const std::string_view l = c.length;
  switch (c.conv) {
    case 'd':
    case 'i':
      return append_integer<int, long, long long, intmax_t, ssize_t, ptrdiff_t>(out, c, args);
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      return append_integer<unsigned, unsigned long, unsigned long long, uintmax_t, size_t, ptrdiff_t>(out, c,
                                                                                                     args);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (l == "L") return append_value(out, c, va_arg(args.ap, long double));
      return append_value(out, c, va_arg(args.ap, double));
    case 'p':
      return append_value(out, c, va_arg(args.ap, void*));
    case 'n':
      (void)va_arg(args.ap, void*);
      return;
    case 'c':
      if (!l.empty()) break;  // wide characters are not used
      return append_value(out, c, static_cast<int>(printable(static_cast<char>(va_arg(args.ap, int)))));
    case 's': {
      if (!l.empty()) break;
      const char* text = va_arg(args.ap, const char*);
      if (text == nullptr) return append_value(out, c, text);
      char clean[kMessageMax];
      return append_value(out, c, printable_text(text, c.precision, clean));
    }
    default:
      break;
  }
  append(out, c.spec);  // an unknown conversion is written as it stands
}

// vsnprintf, with the control characters of every "%s" and "%c" argument
// replaced. Knows the conversions of the C library's printf.
void format_message(char* text, size_t size, const char* format, LogArgs& args) {
  MessageOut out{text, size, 0};
  text[0] = 0;
  const char* p = format;
  while (*p != 0 && out.n + 1 < size) {
    if (*p != '%') {
      const char* end = std::strchr(p, '%');
      if (end == nullptr) end = p + std::strlen(p);
      append(out, std::string_view(p, static_cast<size_t>(end - p)));
      p = end;
      continue;
    }
    if (p[1] == '%') {
      append(out, "%");
      p += 2;
      continue;
    }
    Conversion c;
    const char* next = parse_conversion(p, p + 1, args, c);
    if (next == nullptr) {
      append(out, p);
      break;
    }
    append_argument(out, c, args);
    p = next;
  }
}

// A value of the key LOG that was too long is reported once the log is
// started (it decides where the log goes).
bool log_value_too_long = false;

// A settings value longer than its field: the default is used, and said so.
void note_value_too_long(const char* key) {
  if (std::strcmp(key, "LOG") == 0) log_value_too_long = true;
  writelog(kUnit, __LINE__, 0, "%s: value too long, default used", key);
}

// Log level from the text of the environment switch: exactly one digit 0..4.
int32_t level_from_switch(const char* text) {
  if (text && text[0] >= '0' && text[0] <= '4' && text[1] == 0) return text[0] - '0';
  return 0;
}

}  // namespace

char* get_inifile_string(const char* key, char* buffer, size_t size, const char* def) {
  if (!key || !buffer || size == 0 || (def && std::strlen(def) > size)) {
    ERROR_POINT();
    return nullptr;
  }
  LineFile in;
  if (!open_line_file(in, PATH_BACKEND_SETTINGS, kSettingsFileBudget)) {
    copy_bounded(buffer, size, def);
    return buffer;
  }
  const std::string_view wanted(key);
  char line[kLineBuffer];
  size_t length = 0;
  bool found = false;
  std::string_view value;
  while (read_whole_line(in, line, sizeof line, &length)) {
    value = value_of(std::string_view(line, length), wanted, found);
    if (found) break;
  }
  if (!found && in.cut) {
    LOG_LINE(0, "%s: the settings file is longer than %zu bytes, the line cut there is ignored", key,
             kSettingsFileBudget);
  }
  const bool whole = length + 1 < sizeof line;  // not cut
  if (found && whole && value.size() < size) {
    std::memcpy(buffer, value.data(), value.size());
    buffer[value.size()] = 0;
  } else {
    if (found) note_value_too_long(key);
    copy_bounded(buffer, size, def);
  }
  return buffer;
}

int32_t get_inifile_int(const char* key, int32_t def) {
  char text[16];
  if (!get_inifile_string(key, text, sizeof text, "0")) return def;
  return std::atoi(text);
}

void loging_start() {
  log_value_too_long = false;
  nLogFile = 0;
  nLogFile = get_inifile_int("LOG", 0);
  if (nLogFile == 0) {
    const char* sw = std::getenv("zkscan5_debuglog");
    if (sw) {
      nLogFile = level_from_switch(sw);
      writelog("bugchk", __LINE__, 1, "%s", "compiled at " __TIME__ " in " __DATE__);
    }
  }
  if (log_value_too_long) writelog(kUnit, __LINE__, 0, "LOG: value too long, default used");
}

void writelog(const char* unit, int line, int indent, const char* format, ...) {
  const bool debug = debug_wants(indent, false);
  if (!log_to_stderr() && !log_to_file() && !debug) return;
  char message[kMessageMax];
  LogArgs args;
  va_start(args.ap, format);
  format_message(message, sizeof message, format ? format : "", args);
  va_end(args.ap);

  if (indent < 0) indent = 0;
  if (indent > kIndentMax) indent = kIndentMax;
  char text[kIndentMax + kMessageMax + 64];
  std::memset(text, ' ', indent);
  const int m = std::snprintf(text + indent, sizeof text - indent, "%s(%d):%s\n",
                              unit ? unit : "", line, message);
  if (m < 0) return;
  size_t len = indent + static_cast<size_t>(m);
  if (len >= sizeof text) {  // cut: keep the line ending
    len = sizeof text - 1;
    text[len - 1] = '\n';
  }
  emit_line(text, len, debug);
}

void error_detect(const char* unit, int line) {
  const bool debug = debug_wants(0, true);
  if (!log_to_stderr() && !log_to_file() && !debug) return;
  char text[128];
  const int n = std::snprintf(text, sizeof text, "DETECT ERROR @%s(%d)\n", unit ? unit : "", line);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n);
  if (len >= sizeof text) {
    len = sizeof text - 1;
    text[len - 1] = '\n';
  }
  emit_line(text, len, debug);
}
