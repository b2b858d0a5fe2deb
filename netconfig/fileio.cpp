// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// File helpers of the configuration tool.
#include "fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "netdevfile.h"

bool fail_with(FileError* fail, std::string_view path, int err) {
  if (fail != nullptr) {
    fail->path = path;
    fail->err = err;
  }
  return false;
}

TempFile::~TempFile() {
  if (!path.empty()) unlink(path.c_str());
}

bool make_temp_file(TempFile& tmp, const char* name_template, FileError* fail) {
  std::string name = name_template;
  int fd = mkstemp(name.data());
  if (fd < 0) return fail_with(fail, name_template, errno);
  close(fd);
  tmp.path = name;
  return true;
}

FileLock::~FileLock() {
  if (fd < 0) return;
  // Removed while still locked: a waiter on this file then finds the path
  // gone or naming another file, and starts again.
  if (!path.empty()) unlink(path.c_str());
  close(fd);  // releases the lock
}

// Whether the open file `fd` is the file that `path` names.
static bool is_file_at(int fd, const char* path) {
  struct stat open_st, path_st;
  return fstat(fd, &open_st) == 0 && stat(path, &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
         open_st.st_ino == path_st.st_ino;
}

int open_regular(const char* path, int flags, mode_t mode, bool nofollow, FileError* fail) {
  const int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0), mode);
  if (fd < 0) return fail_with(fail, path, errno), -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return fail_with(fail, path, err), -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    if (S_ISDIR(st.st_mode)) return fail_with(fail, path, EISDIR), -1;
    fail_with(fail, path, EINVAL);
    if (fail != nullptr) fail->reason = "not a regular file";
    return -1;
  }
  // Reads and writes block again, as for any regular file.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

static bool wait_for_lock(int fd, const char* path, FileError* fail) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail_with(fail, path, errno);
  }
  return true;
}

bool lock_file(FileLock& lock, const char* path, FileError* fail) {
  for (;;) {
    lock.fd = open_regular(path, O_RDWR | O_CREAT, 0600, true, fail);
    if (lock.fd < 0) return false;
    if (!wait_for_lock(lock.fd, path, fail)) return false;
    if (is_file_at(lock.fd, path)) break;
    close(lock.fd);
    lock.fd = -1;
  }
  lock.path = path;
  return true;
}

bool lock_file_itself(FileLock& lock, const char* path, FileError* fail) {
  lock.fd = open_regular(path, O_RDONLY, 0, false, fail);
  return lock.fd >= 0 && wait_for_lock(lock.fd, path, fail);
}

void remove_leftovers(const std::string& dir, std::string_view prefix) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    // The names mkstemp makes: the prefix and six letters or digits.
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    const std::string_view tail = name.substr(prefix.size());
    if (tail.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") != std::string_view::npos)
      continue;
    const std::string path = dir + (dir.ends_with('/') ? "" : "/") + std::string(name);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) unlink(path.c_str());
  }
  closedir(d);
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

// The regular file `path` opened for reading, or null with `fail` set.
static std::FILE* open_regular_stream(const char* path, FileError* fail, bool nofollow = false) {
  const int fd = open_regular(path, O_RDONLY, 0, nofollow, fail);
  if (fd < 0) return nullptr;
  std::FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    fail_with(fail, path, errno);
    close(fd);
  }
  return f;
}

std::FILE* open_for_copy(const char* path, FileError* fail) { return open_regular_stream(path, fail); }

std::FILE* open_saved_config(const char* path, FileError* fail) { return open_regular_stream(path, fail, true); }

int copy_file(const char* from, const char* to, const char* mode, FileError* fail) {
  std::FILE* in = open_regular_stream(from, fail);
  if (in == nullptr) return 0;
  std::FILE* out = std::fopen(to, mode);
  if (out == nullptr) {
    fail_with(fail, to, errno);
    std::fclose(in);
    return 0;
  }
  errno = 0;
  bool ok = copy_stream(in, out);
  // A read error names the source, a write error the copy.
  if (!ok) fail_with(fail, std::ferror(in) ? from : to, errno != 0 ? errno : EIO);
  std::fclose(in);
  if (std::fclose(out) != 0 && ok) ok = fail_with(fail, to, errno);
  return ok ? 1 : 0;
}

bool stage_file(const char* to, std::string_view first_line, const char* from, FileError* fail) {
  std::FILE* out = std::fopen(to, "w");
  if (out == nullptr) return fail_with(fail, to, errno);
  errno = 0;
  bool ok = std::fwrite(first_line.data(), 1, first_line.size(), out) == first_line.size();
  if (std::fclose(out) != 0) ok = false;
  if (!ok) return fail_with(fail, to, errno != 0 ? errno : EIO);
  FileError copy_fail;
  if (copy_file(from, to, "a", &copy_fail) != 0) return true;
  // A missing file adds nothing; one that is there but unreadable stops the change.
  if (copy_fail.path == from && copy_fail.err == ENOENT && is_absent(from)) return true;
  if (fail != nullptr) *fail = copy_fail;
  return false;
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

namespace {

// The parts of a path between its slashes, empty ones dropped.
std::vector<std::string> path_parts(const std::string& path) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.emplace_back(path, at, slash - at);
    at = slash + 1;
  }
  return parts;
}

// Whether no one but root can change what a folder holds: root's, and
// writable by no one else.
bool root_only_folder(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// A folder that others may write to but not rename in (sticky, as /tmp):
// it keeps what root has in it.
bool sticky_root_folder(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0; }

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// The walk of a path as root: every symbolic link (in its folders too) is
// followed only where no one but root can have planted or changed it.
struct TrustedWalk {
  std::string done = "/";       // resolved so far, without links
  bool way_trusted = true;      // no one but root can change a folder of `done`
  bool in_sticky = false;       // the last folder keeps only what root has in it
};

// Steps into the folder or file `st` named `next` on the way.
void step_into(TrustedWalk& w, const std::string& next, const struct stat& st) {
  if (w.in_sticky && st.st_uid != 0) w.way_trusted = false;
  w.in_sticky = false;
  if (S_ISDIR(st.st_mode)) {
    if (root_only_folder(st)) {
    } else if (sticky_root_folder(st)) {
      w.in_sticky = true;
    } else {
      w.way_trusted = false;
    }
  }
  w.done = next;
}

void restart_at_root(TrustedWalk& w) {
  w.done = "/";
  w.in_sticky = false;
  struct stat st;
  w.way_trusted = lstat("/", &st) == 0 && root_only_folder(st);
}

}  // namespace

std::string resolve_trusted(const std::string& path, FileError* fail) {
  if (geteuid() != 0) {
    std::string target = resolve_link_target(path);
    if (target.empty()) fail_with(fail, path, ELOOP);
    return target;
  }
  TrustedWalk w;
  restart_at_root(w);
  std::vector<std::string> todo = path_parts(path);
  if (path.empty() || path[0] != '/') {
    std::vector<char> cwd(PATH_MAX + 1);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return fail_with(fail, path, errno), std::string();
    std::vector<std::string> here = path_parts(cwd.data());
    todo.insert(todo.begin(), here.begin(), here.end());
  }
  std::reverse(todo.begin(), todo.end());  // a stack: the next part last
  for (int hops = 0; !todo.empty();) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      w.done = directory_of(w.done);
      continue;
    }
    const std::string next = join(w.done, part);
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      // Missing: the rest as it stands (the caller's open says why it fails).
      std::string rest = next;
      for (auto it = todo.rbegin(); it != todo.rend(); ++it) rest = join(rest, *it);
      return rest;
    }
    if (!S_ISLNK(st.st_mode)) {
      step_into(w, next, st);
      continue;
    }
    if (!w.way_trusted || st.st_uid != 0 || (w.in_sticky && st.st_uid != 0)) {
      fail_with(fail, next, EPERM);
      if (fail != nullptr)
        fail->reason = "symbolic link not followed: it or a folder on its way is not root's or others may write to it";
      return std::string();
    }
    if (++hops > 40) return fail_with(fail, path, ELOOP), std::string();
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = readlink(next.c_str(), buf.data(), PATH_MAX);
    if (n <= 0) return fail_with(fail, next, n < 0 ? errno : ENOENT), std::string();
    const std::string link(buf.data(), static_cast<size_t>(n));
    if (link[0] == '/') restart_at_root(w);
    w.in_sticky = false;
    std::vector<std::string> parts = path_parts(link);
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  }
  return w.done;
}

// Flushes a file to disk. Fuzz builds, which rewrite files thousands of
// times a second, skip it: it changes what survives a crash, never what a
// run reads.
static int sync_file(int fd) {
#ifdef PELORA_FUZZ_NO_SYNC
  (void)fd;
  return 0;
#else
  return fsync(fd);
#endif
}

static void sync_directory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    sync_file(fd);
    close(fd);
  }
}

// Closes a file descriptor when it goes out of scope.
struct FdGuard {
  int fd = -1;
  explicit FdGuard(int f) : fd(f) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

// The names of the extended attributes of `path` (of the open file `fd`
// when `fd` >= 0), or nothing when the file system keeps none. false on an
// error.
static bool list_xattrs(const char* path, int fd, std::vector<std::string>& names) {
  names.clear();
  std::vector<char> buf;
  for (;;) {
    ssize_t n = fd >= 0 ? flistxattr(fd, nullptr, 0) : listxattr(path, nullptr, 0);
    if (n < 0) return errno == ENOTSUP;
    if (n == 0) return true;
    buf.resize(static_cast<size_t>(n));
    n = fd >= 0 ? flistxattr(fd, buf.data(), buf.size()) : listxattr(path, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return false;  // the list grew meanwhile: ask again
  }
  for (size_t at = 0; at < buf.size();) {
    std::string name(buf.data() + at);
    at += name.size() + 1;
    if (!name.empty()) names.push_back(std::move(name));
  }
  return true;
}

// Gives the open file `to` exactly the extended attributes of the file
// `from` (the ACL in system.posix_acl_access among them); attributes that
// `to` took from its directory but `from` lacks are removed. false when
// any of them cannot be read or set.
static bool copy_xattrs(const char* from, int to) {
  std::vector<std::string> wanted, present;
  if (!list_xattrs(from, -1, wanted) || !list_xattrs(nullptr, to, present)) return false;
  for (const std::string& name : present) {
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() && fremovexattr(to, name.c_str()) != 0)
      return false;
  }
  std::vector<char> value;
  for (const std::string& name : wanted) {
    ssize_t n = getxattr(from, name.c_str(), nullptr, 0);
    if (n < 0) return false;
    value.resize(static_cast<size_t>(n));
    n = getxattr(from, name.c_str(), value.data(), value.size());
    if (n < 0 || fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(n), 0) != 0) return false;
  }
  return true;
}

// Copies `size` bytes of the open file `from` (from offset `from_at`) to
// the open file `to` (from offset `to_at`). false (errno telling why) on an
// error or an early end.
static bool copy_range(int from, off_t from_at, int to, off_t to_at, off_t size) {
  char buf[8192];
  for (off_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(sizeof buf), size - at));
    ssize_t n = pread(from, buf, want, from_at + at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = pwrite(to, buf + done, static_cast<size_t>(n - done), to_at + at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        return false;
      }
      done += w;
    }
    at += n;
  }
  return true;
}

// Writes `size` bytes of the open file `from` (from offset `from_at`) over
// the file `target`, which keeps its inode (and with it every hard link,
// bind mount, owner, mode and attribute). The space is reserved before the
// first byte is written, so that a full disk leaves the old content.
static bool write_in_place(const std::string& target, int from, off_t from_at, off_t size, FileError* fail) {
  FdGuard out{open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (out.fd < 0) return fail_with(fail, target, errno);
  // FALLOC_FL_KEEP_SIZE: the room is taken without growing the file, so
  // that a reader (or a run killed here) never sees bytes that were never
  // written.
  if (size > 0 && fallocate(out.fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP)
    return fail_with(fail, target, errno);
  if (!copy_range(from, from_at, out.fd, 0, size)) return fail_with(fail, target, errno);
  if (ftruncate(out.fd, size) != 0 || sync_file(out.fd) != 0) return fail_with(fail, target, errno);
  const int fd = out.fd;
  out.fd = -1;
  return close(fd) == 0 || fail_with(fail, target, errno);
}

// Stores the new content (`size` bytes of the open file `from`) of an
// in-place rewrite of the file `target` (its inode `st`) in the journal,
// after the content the file holds now: written under a name of its own,
// flushed, then renamed to `journal`, so that a journal under that name is
// always complete. It is as readable as the file (the backend reads it).
static bool write_journal(const char* journal, const std::string& target, const struct stat& st, int from, off_t size,
                          FileError* fail) {
  FdGuard old{open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  struct stat now;
  if (old.fd < 0 || fstat(old.fd, &now) != 0) return fail_with(fail, target, errno);
  const std::string fresh = std::string(journal) + ".new";
  FdGuard out{open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)};
  if (out.fd < 0) return fail_with(fail, fresh, errno);
  if (fchown(out.fd, static_cast<uid_t>(-1), st.st_gid) != 0) { /* the group stays the caller's */ }
  char header[160];
  const int n = std::snprintf(header, sizeof header, "%.*s %llu %llu %llu %llu\n",
                              static_cast<int>(kNetJournalTag.size()), kNetJournalTag.data(),
                              static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                              static_cast<unsigned long long>(size), static_cast<unsigned long long>(now.st_size));
  errno = 0;
  bool ok = fchmod(out.fd, st.st_mode & 0644) == 0 && pwrite(out.fd, header, static_cast<size_t>(n), 0) == n &&
            copy_range(old.fd, 0, out.fd, n, now.st_size) && copy_range(from, 0, out.fd, n + now.st_size, size) &&
            sync_file(out.fd) == 0;
  if (!ok) {
    fail_with(fail, fresh, errno != 0 ? errno : EIO);
    unlink(fresh.c_str());
    return false;
  }
  if (rename(fresh.c_str(), journal) != 0) {
    fail_with(fail, journal, errno);
    unlink(fresh.c_str());
    return false;
  }
  sync_directory(directory_of(journal));
  return true;
}

// Rewrites `target` (its inode `st`) in place from the whole open file
// `from`, through the journal when there is one: a journal that cannot be
// made in a read-only folder leaves the plain in-place rewrite.
static bool journaled_in_place(const std::string& target, const struct stat& st, int from, const char* journal,
                               FileError* fail) {
  struct stat content;
  if (fstat(from, &content) != 0) return fail_with(fail, target, errno);
  bool journaled = false;
  if (journal != nullptr) {
    FileError jfail;
    journaled = write_journal(journal, target, st, from, content.st_size, &jfail);
    if (!journaled && jfail.err != EROFS) {
      if (fail != nullptr) *fail = jfail;
      return false;
    }
  }
  if (!write_in_place(target, from, 0, content.st_size, fail)) return false;
  if (journaled) {
    unlink(journal);
    sync_directory(directory_of(journal));
  }
  return true;
}

bool finish_journal(const std::string& path, const char* journal, FileError* fail, bool* kept_edit) {
  if (kept_edit != nullptr) *kept_edit = false;
  // An incomplete journal: the file was not touched yet.
  unlink((std::string(journal) + ".new").c_str());
  FileError jfail;
  FdGuard j{open_regular(journal, O_RDONLY, 0, true, &jfail)};
  if (j.fd < 0) {
    if (jfail.err == ENOENT) return true;
    if (fail != nullptr) *fail = jfail;
    return false;
  }
  char head[160];
  const ssize_t n = pread(j.fd, head, sizeof head, 0);
  const char* end = n > 0 ? static_cast<const char*>(std::memchr(head, '\n', static_cast<size_t>(n))) : nullptr;
  NetJournalHeader h{};
  struct stat js, ts;
  const std::string target = resolve_trusted(path, fail);
  if (target.empty()) return false;
  const size_t header = end != nullptr ? static_cast<size_t>(end - head + 1) : 0;
  bool applies = end != nullptr && read_netjournal_header(std::string_view(head, header - 1), h) &&
                 fstat(j.fd, &js) == 0 && stat(target.c_str(), &ts) == 0 && S_ISREG(ts.st_mode) &&
                 h.device == static_cast<unsigned long long>(ts.st_dev) &&
                 h.inode == static_cast<unsigned long long>(ts.st_ino) &&
                 static_cast<unsigned long long>(js.st_size) == header + h.old_size + h.size;
  // Only a file that the cut run left as it was, or part-written: one
  // changed since (by hand) keeps that change.
  if (applies && h.has_old) {
    FdGuard t{open_regular(target.c_str(), O_RDONLY, 0, false, nullptr)};
    applies = t.fd >= 0 && netjournal_matches_file(j.fd, header, h, t.fd);
    if (!applies && kept_edit != nullptr) *kept_edit = true;
  }
  if (applies && !write_in_place(target, j.fd, static_cast<off_t>(header + h.old_size), static_cast<off_t>(h.size), fail))
    return false;
  unlink(journal);
  sync_directory(directory_of(journal));
  return true;
}

bool replace_file(const std::string& path, const std::function<bool(std::FILE*)>& write_content,
                  FileError* fail, const char* journal, const char* spare_dir, mode_t new_mode, bool follow_links) {
  struct stat link;
  if (!follow_links && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return fail_with(fail, path, ELOOP);
  std::string target = resolve_trusted(path, fail);
  if (target.empty()) return false;
  struct stat old;
  const bool exists = stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return fail_with(fail, path, errno);
  if (exists && !S_ISREG(old.st_mode)) {
    fail_with(fail, path, EINVAL);
    if (fail != nullptr) fail->reason = "not a regular file";
    return false;
  }
  // A short name, so that any file name that fits its directory can be replaced.
  std::string fresh = directory_of(target) + "/.zksane_XXXXXX";
  int made = mkstemp(fresh.data());
  // A read-only folder (a file bind-mounted into it): the new content is
  // built elsewhere and the file rewritten in place.
  bool spare = false;
  if (made < 0 && errno == EROFS && exists && spare_dir != nullptr) {
    fresh = std::string(spare_dir) + "/.zksane_XXXXXX";
    made = mkstemp(fresh.data());
    spare = true;
  }
  FdGuard fd{made};
  if (fd.fd < 0) return fail_with(fail, path, errno);
  struct Unlink {
    const std::string& name;
    bool armed = true;
    ~Unlink() {
      if (armed) unlink(name.c_str());
    }
  } remove_fresh{fresh};

  // A new file gets its mode whatever the caller's umask.
  mode_t mode = new_mode;
  bool in_place = spare;
  if (exists) {
    mode = old.st_mode & 07777;
    // Keeps the owner where the caller may (as root); fails harmlessly otherwise.
    if (fchown(fd.fd, old.st_uid, old.st_gid) != 0) { /* owner stays the caller */ }
    in_place = in_place || old.st_nlink > 1;
  }
  if (!spare && fchmod(fd.fd, mode) != 0) return fail_with(fail, path, errno);
  // Attributes set after the mode, as an ACL sets the group bits from its mask.
  if (exists && !in_place && !copy_xattrs(target.c_str(), fd.fd)) in_place = true;

  std::FILE* out = fdopen(fd.fd, "w");
  if (out == nullptr) return fail_with(fail, path, errno);
  fd.fd = -1;  // closed with `out`
  errno = 0;
  bool ok = write_content(out) && std::fflush(out) == 0 && !std::ferror(out);
  if (!ok) fail_with(fail, path, errno != 0 ? errno : EIO);
  if (ok && !in_place && sync_file(fileno(out)) != 0) ok = fail_with(fail, path, errno);
  if (ok && in_place) ok = journaled_in_place(target, old, fileno(out), journal, fail);
  if (std::fclose(out) != 0 && ok) ok = fail_with(fail, path, errno);
  if (!ok || in_place) return ok;
  if (rename(fresh.c_str(), target.c_str()) != 0) {
    // A mount point (a bind-mounted file) cannot be replaced by a rename.
    if (errno != EBUSY && errno != EXDEV) return fail_with(fail, path, errno);
    FdGuard again{open(fresh.c_str(), O_RDONLY | O_CLOEXEC)};
    if (again.fd < 0) return fail_with(fail, path, errno);
    return journaled_in_place(target, old, again.fd, journal, fail);
  }
  remove_fresh.armed = false;
  sync_directory(directory_of(target));
  return true;
}

// Calls `each` with every line of `in`, its line feed removed (a last line
// without one included); stops when `each` returns false. false then or on
// a read error.
static bool for_each_line(std::FILE* in, const std::function<bool(const std::string&)>& each) {
  std::string line;
  int c;
  for (;;) {
    line.clear();
    while ((c = std::getc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF && line.empty()) break;
    if (!each(line)) return false;
    if (c == EOF) break;
  }
  return !std::ferror(in);
}

bool rewrite_unique_lines(const std::string& path, const char* from, const LineEdit& edit, FileError* fail,
                          const char* journal, const char* spare_dir) {
  std::FILE* in = std::fopen(from, "r");
  if (in == nullptr) return fail_with(fail, from, errno);
  bool ok = replace_file(path, [&](std::FILE* out) {
    std::string previous;
    bool first = true;
    return for_each_line(in, [&](const std::string& read) {
      std::string line = read;
      edit(line);
      if (!first && line == previous) return true;
      previous = line;
      first = false;
      line.push_back('\n');
      return std::fwrite(line.data(), 1, line.size(), out) == line.size();
    });
  }, fail, journal, spare_dir);
  std::fclose(in);
  return ok;
}
