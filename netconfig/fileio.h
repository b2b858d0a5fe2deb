// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// File helpers of the configuration tool: the unique temporary file, whole-
// file copies, the lock of a change and the safe replacement of a file.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

// Where a file operation failed and why (an errno value, or a reason of
// its own when the file is there but is not what the tool works on).
struct FileError {
  std::string path;
  int err = 0;
  std::string reason;  // said in place of strerror(err) when set
};

// Opens `path` with `flags` (O_RDONLY or O_RDWR, and O_CREAT with `mode`)
// without blocking and without following a last symbolic link when
// `nofollow`: a FIFO, a device or a directory is refused at once, never
// waited for or read. The descriptor, or -1 with `fail` set.
int open_regular(const char* path, int flags, mode_t mode, bool nofollow, FileError* fail);

// Stores `path` and `err` into `fail` when it is given; always false, so
// that a failing step can end with `return fail_with(...)`.
bool fail_with(FileError* fail, std::string_view path, int err);

// A unique temporary file made from a mkstemp template; removed when the
// record goes out of scope.
struct TempFile {
  std::string path;  // empty when the file could not be created
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
};

// Creates the file from `name_template` (ending in "XXXXXX"). false when it
// cannot be created; `tmp.path` then stays empty.
bool make_temp_file(TempFile& tmp, const char* name_template, FileError* fail = nullptr);

// An exclusive flock(2) lock held on a lock file until the record goes out
// of scope; the holder then removes the file, so that none is left behind.
struct FileLock {
  int fd = -1;
  std::string path;  // set while the lock is held
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
};

// Opens (creating it, mode 0600) the lock file `path` and waits for the
// lock. A lock taken on a file that its holder removed meanwhile is given
// up and taken anew on the file the path names now. false when the file
// cannot be opened or locked, or is no regular file.
bool lock_file(FileLock& lock, const char* path, FileError* fail = nullptr);

// Takes the lock on the regular file `path` itself (where no lock file can
// be made beside it: a read-only folder); the file is never removed.
bool lock_file_itself(FileLock& lock, const char* path, FileError* fail = nullptr);

// Removes, under the lock, the temporary files that a killed run left in
// `dir`: the caller's regular files named as mkstemp names them, `prefix`
// and six letters or digits.
void remove_leftovers(const std::string& dir, std::string_view prefix);

// 1 when the file can be opened for reading, 0 otherwise.
int does_file_exist(const char* path);

// 1 when `path` names nothing at all (so that a reader of it sees no file,
// not an unreadable one), 0 otherwise.
int is_absent(const char* path);

// The regular file `path` opened for reading (see open_regular), or null
// with `fail` set.
std::FILE* open_for_copy(const char* path, FileError* fail);
// The same, refusing a symbolic link at `path` (ELOOP).
std::FILE* open_saved_config(const char* path, FileError* fail);

// Copies every byte of `from` to `to`, which is opened with `mode` ("w" or
// "a"). 1 when both files could be opened and every byte was read and
// written; 0 otherwise (with the file and the reason in `fail`). When
// `from` cannot be opened, `to` is not touched.
int copy_file(const char* from, const char* to, const char* mode, FileError* fail = nullptr);

// Fills the file `to` with `first_line` followed by every byte of `from`; a
// missing `from` adds nothing. false on any other error.
bool stage_file(const char* to, std::string_view first_line, const char* from, FileError* fail = nullptr);

// Copies every byte of `in` to `out`. false on a read or write error.
bool copy_stream(std::FILE* in, std::FILE* out);

// Follows symbolic links from `path` to the file they finally name (which
// need not exist). Relative links are taken relative to the link's
// directory. Gives `path` itself when it is not a link; empty on a loop.
std::string resolve_link_target(const std::string& path);

// The file that `path` finally names, as the tool may write it. For
// anyone but root: resolve_link_target. As root, every symbolic link on
// the way (in the folders of the path too) is followed only when the link
// is root's and no one else could have planted or changed it: every folder
// before it is root's and writable by no one else (or sticky, as /tmp,
// with the next part root's). Empty, with `fail` set, when a link is not
// followed or the links loop.
std::string resolve_trusted(const std::string& path, FileError* fail);

// Replaces the content of `path` with what `write_content` writes: the new
// content goes to a unique file in the same directory as the final target
// of `path` (a symbolic link stays a link), which is flushed to disk and
// given the old file's permissions, owner and extended attributes (ACLs
// included). That file is renamed over the target, unless the target has
// further hard links, is a mount point (rename refused with EBUSY or
// EXDEV) or its extended attributes cannot be copied: then the target is
// rewritten in place from it (space reserved first, written, cut to its
// length, flushed), so that every name of the file keeps seeing it. When
// `write_content` returns false (errno telling why) or any step before
// the file is touched fails, the old file stays as it was and the new file
// is removed. true when the file was replaced.
//
// A target that is no regular file (a FIFO, a device) is refused. Where no
// file can be made beside the target (a read-only folder), the new content
// is built in `spare_dir` and the target rewritten in place. With a
// `journal` path, an in-place rewrite first stores the new content there
// and the old content (see finish_journal), so that a run killed in the
// middle of it loses nothing.
//
// A new file gets `new_mode` whatever the umask; an existing one keeps its
// mode. The final target is found with resolve_trusted; with
// `follow_links` false, a symbolic link at `path` is refused (ELOOP).
bool replace_file(const std::string& path, const std::function<bool(std::FILE*)>& write_content,
                  FileError* fail = nullptr, const char* journal = nullptr, const char* spare_dir = nullptr,
                  mode_t new_mode = 0644, bool follow_links = true);

// Finishes the in-place rewrite that a journal at `journal` records, if its
// file is still the one that `path` names and holds the old content, the
// new one, or the new one up to some point and the old one after it (a
// journal of another file, one left incomplete, or one of a file changed
// since by hand is dropped: the file then keeps what it holds), and
// removes the journal. false when the file could not be finished.
// `kept_edit`, when given, tells whether the journal of this very file was
// dropped because the file had been changed since.
bool finish_journal(const std::string& path, const char* journal, FileError* fail = nullptr,
                    bool* kept_edit = nullptr);

// A change applied to each line (its line feed excluded) of a rewrite.
using LineEdit = std::function<void(std::string& line)>;

// Rewrites `path` from the file `from`: each line is passed through `edit`,
// then every run of identical adjacent lines is reduced to one, as the
// standard uniq filter does (every line written ends with a line feed).
// Uses replace_file, so a failure leaves `path` unchanged. true on success.
bool rewrite_unique_lines(const std::string& path, const char* from, const LineEdit& edit,
                          FileError* fail = nullptr, const char* journal = nullptr, const char* spare_dir = nullptr);
