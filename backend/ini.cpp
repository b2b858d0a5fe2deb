// Backend settings file lookups and the backend log.
//
// The settings file is a list of KEY=VALUE lines, read afresh on each
// lookup. The log level is fixed at sane_init; log lines go to standard
// error (levels 1 and 2) or are appended to the log file (levels 3 and 4).
#include "ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "paths.h"

static constexpr const char kUnit[] = "ini";

int32_t nLogFile = 0;

namespace {

// One read of the settings file takes at most this many characters; a longer
// line is read in pieces, each piece looked at as a line of its own.
constexpr int kLineBuffer = 128;
constexpr int kLineRead = 126;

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
  std::string_view value = line.substr(key.size() + 1);
  if (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
    value.remove_suffix(1);
  return value;
}

bool log_to_stderr() { return nLogFile == 1 || nLogFile == 2; }
bool log_to_file() { return nLogFile == 3 || nLogFile == 4; }

// Appends one line to the log file. The file is opened without following a
// symbolic link and only a regular file is written; a line that cannot be
// written is dropped.
void append_to_log_file(const char* text, size_t len) {
  const int fd = open(PATH_BACKEND_LOG, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW |
                                            O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                      0666);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ssize_t written = write(fd, text, len);
    (void)written;
  }
  close(fd);
}

// Sends one complete line to the destination of the current log level.
void emit_line(const char* text, size_t len) {
  if (log_to_stderr()) {
    std::fwrite(text, 1, len, stderr);
    std::fflush(stderr);
  } else if (log_to_file()) {
    append_to_log_file(text, len);
  }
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
  FILE* f = std::fopen(PATH_BACKEND_SETTINGS, "re");
  if (!f) {
    copy_bounded(buffer, size, def);
    return buffer;
  }
  const std::string_view wanted(key);
  char line[kLineBuffer];
  bool found = false;
  std::string_view value;
  while (std::fgets(line, kLineRead + 1, f)) {
    value = value_of(line, wanted, found);
    if (found) break;
  }
  if (found && value.size() < size) {
    std::memcpy(buffer, value.data(), value.size());
    buffer[value.size()] = 0;
  } else {
    copy_bounded(buffer, size, def);
  }
  std::fclose(f);
  return buffer;
}

int32_t get_inifile_int(const char* key, int32_t def) {
  char text[16];
  if (!get_inifile_string(key, text, sizeof text, "0")) return def;
  return std::atoi(text);
}

void loging_start() {
  nLogFile = get_inifile_int("LOG", 0);
  if (nLogFile != 0) return;
  const char* sw = std::getenv("zkscan5_debuglog");
  if (!sw) return;
  nLogFile = level_from_switch(sw);
  writelog("bugchk", __LINE__, 1, "%s", "compiled at " __TIME__ " in " __DATE__);
}

void writelog(const char* unit, int line, int indent, const char* format, ...) {
  if (!log_to_stderr() && !log_to_file()) return;
  char message[kMessageMax];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(message, sizeof message, format ? format : "", ap);
  va_end(ap);
  if (n < 0) message[0] = 0;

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
  emit_line(text, len);
}

void error_detect(const char* unit, int line) {
  if (!log_to_stderr() && !log_to_file()) return;
  char text[128];
  const int n = std::snprintf(text, sizeof text, "DETECT ERROR @%s(%d)\n", unit ? unit : "", line);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n);
  if (len >= sizeof text) {
    len = sizeof text - 1;
    text[len - 1] = '\n';
  }
  emit_line(text, len);
}
