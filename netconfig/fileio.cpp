// File helpers of the configuration tool.
#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

TempFile::~TempFile() {
  if (!path.empty()) unlink(path.c_str());
}

bool make_temp_file(TempFile& tmp, const char* name_template) {
  std::string name = name_template;
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  close(fd);
  tmp.path = name;
  return true;
}

int does_file_exist(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  std::fclose(f);
  return 1;
}

int is_absent(const char* path) {
  struct stat st;
  return stat(path, &st) != 0 && errno == ENOENT ? 1 : 0;
}

bool copy_stream(std::FILE* in, std::FILE* out) {
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    if (std::fwrite(buf, 1, n, out) != n) return false;
  }
  return !std::ferror(in);
}

int copy_file(const char* from, const char* to, const char* mode) {
  std::FILE* in = std::fopen(from, "rb");
  if (in == nullptr) return 0;
  std::FILE* out = std::fopen(to, mode);
  if (out == nullptr) {
    std::fclose(in);
    return 0;
  }
  bool ok = copy_stream(in, out);
  std::fclose(in);
  ok = std::fclose(out) == 0 && ok;
  return ok ? 1 : 0;
}

static std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string resolve_link_target(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink(current.c_str(), buf.data(), PATH_MAX);
    if (n <= 0) return current;
    std::string link(buf.data(), static_cast<size_t>(n));
    current = link[0] == '/' ? link : directory_of(current) + "/" + link;
  }
  return std::string();
}

static mode_t default_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

static void sync_directory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

bool replace_file(const std::string& path, const std::function<bool(std::FILE*)>& write_content) {
  std::string target = resolve_link_target(path);
  if (target.empty()) return false;
  // A short name, so that any file name that fits its directory can be replaced.
  std::string fresh = directory_of(target) + "/.zksane_XXXXXX";
  int fd = mkstemp(fresh.data());
  if (fd < 0) return false;

  struct stat old;
  mode_t mode = default_file_mode();
  if (stat(target.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
    // Keeps the owner where the caller may (as root); fails harmlessly otherwise.
    if (fchown(fd, old.st_uid, old.st_gid) != 0) { /* owner stays the caller */ }
  }
  bool ok = fchmod(fd, mode) == 0;
  std::FILE* out = ok ? fdopen(fd, "w") : nullptr;
  if (out == nullptr) {
    close(fd);
    unlink(fresh.c_str());
    return false;
  }
  ok = write_content(out) && std::fflush(out) == 0 && !std::ferror(out) && fsync(fileno(out)) == 0;
  ok = std::fclose(out) == 0 && ok;
  if (!ok || rename(fresh.c_str(), target.c_str()) != 0) {
    unlink(fresh.c_str());
    return false;
  }
  sync_directory(directory_of(target));
  return true;
}

bool rewrite_unique_lines(const std::string& path, const char* from, const LineEdit& edit) {
  std::FILE* in = std::fopen(from, "r");
  if (in == nullptr) return false;
  bool ok = replace_file(path, [&](std::FILE* out) {
    std::string line, previous;
    bool first = true;
    int c;
    for (;;) {
      line.clear();
      while ((c = std::getc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
      if (c == EOF && line.empty()) break;
      edit(line);
      if (first || line != previous) {
        line.push_back('\n');
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return false;
        line.pop_back();
        previous = line;
        first = false;
      }
      if (c == EOF) break;
    }
    return !std::ferror(in);
  });
  std::fclose(in);
  return ok;
}

void cut_at(std::string& line, std::string_view text) {
  size_t at = line.find(text);
  if (at != std::string::npos) line.erase(at);
}
