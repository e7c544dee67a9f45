// File and folder helpers. Failures carry the errno code, so they answer
// Is(err, ErrNotExist) and the like; texts read "open PATH: no such file or directory".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::files {

// $HOME, else the password database's entry.
Result<std::string> HomeDir();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
Result<std::string> UserConfigDir();
// $XDG_STATE_HOME when absolute, else ~/.local/state.
Result<std::string> UserStateDir();
// $XDG_CACHE_HOME when absolute, else ~/.cache.
Result<std::string> UserCacheDir();

// An error for a failed system call: "OP PATH: strerror(code)".
Error PathError(std::string_view op, std::string_view path, int code);

Result<std::string> ReadFile(const std::string& path);
// ReadFile, refusing (EFBIG) a file longer than `limit` bytes after reading
// at most one byte past it: "read PATH: larger than LIMIT bytes: ...".
Result<std::string> ReadFileAtMost(const std::string& path, size_t limit);
// ReadFileAtMost of a descriptor the caller opened (and closes), read from where it stands to its end;
// `name` (its path) names it in the errors. A file too long fails with errno EFBIG.
Result<std::string> ReadAtMost(int fd, const std::string& name, size_t limit);
// Writes over the file in place (created with `mode` when new; an existing file keeps its mode).
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes all of `data` to the open descriptor `fd`, again after a signal;
// `name` (its path, or "standard output") names it in the error.
Error WriteAll(int fd, std::string_view data, const std::string& name);
// Writes through a unique temporary file (mode `mode`) in the same folder, then
// renames it over `path`; the temporary file is removed on failure.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// Makes the folder and its parents; an existing folder is fine.
Error MkdirAll(const std::string& path, mode_t mode);
// Makes a new folder, mode 0700, named `pattern` followed by six random
// characters, in `dir` ($TMPDIR, else /tmp, when empty); gives its path.
Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern);
// Removes the path and, for a folder, everything below it.
// Symbolic links are removed, never followed. A missing path is no error; a
// path whose last element is "." or ".." is refused with EINVAL.
Error RemoveAll(const std::string& path);
// Whether `name` names one entry of a folder: an error (EINVAL) reading
// "empty", "not a file name" (for "." and ".."), "contains \"/\"" or
// "contains NUL" when it would name anything else.
Error CheckName(std::string_view name);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);

std::string Dir(std::string_view path);   // the part before the last "/" ("." when none)
std::string Base(std::string_view path);  // the part after the last "/"
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace velmora::files
