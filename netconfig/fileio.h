// File helpers of the configuration tool: the unique temporary file, whole-
// file copies and the safe replacement of a file.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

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
bool make_temp_file(TempFile& tmp, const char* name_template);

// 1 when the file can be opened for reading, 0 otherwise.
int does_file_exist(const char* path);

// 1 when `path` names nothing at all (so that a reader of it sees no file,
// not an unreadable one), 0 otherwise.
int is_absent(const char* path);

// Copies every byte of `from` to `to`, which is opened with `mode` ("w" or
// "a"). 1 when both files could be opened and every byte was read and
// written; 0 otherwise. When `from` cannot be opened, `to` is not touched.
int copy_file(const char* from, const char* to, const char* mode);

// Copies every byte of `in` to `out`. false on a read or write error.
bool copy_stream(std::FILE* in, std::FILE* out);

// Follows symbolic links from `path` to the file they finally name (which
// need not exist). Relative links are taken relative to the link's
// directory. Gives `path` itself when it is not a link; empty on a loop.
std::string resolve_link_target(const std::string& path);

// Replaces the content of `path` with what `write_content` writes: the new
// content goes to a unique file in the same directory as the final target
// of `path` (a symbolic link stays a link), which is flushed to disk, given
// the old file's permissions and owner, and renamed over the target. When
// `write_content` returns false or any step fails, the old file stays as it
// was and the new file is removed. true when the file was replaced.
bool replace_file(const std::string& path, const std::function<bool(std::FILE*)>& write_content);

// A change applied to each line (its line feed excluded) of a rewrite.
using LineEdit = std::function<void(std::string& line)>;

// Rewrites `path` from the file `from`: each line is passed through `edit`,
// then every run of identical adjacent lines is reduced to one, as the
// standard uniq filter does (every line written ends with a line feed).
// Uses replace_file, so a failure leaves `path` unchanged. true on success.
bool rewrite_unique_lines(const std::string& path, const char* from, const LineEdit& edit);

// Cuts `line` at the first occurrence of `text`: the occurrence and all
// after it are removed. Nothing happens when `text` does not occur.
void cut_at(std::string& line, std::string_view text);
