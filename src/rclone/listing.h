// Folder listings through `rclone lsjson`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace velmora::rclone {

// One row of a listing, as rclone's lsjson reports it ("Path", "Name",
// "Size", "IsDir"; other keys are ignored).
struct Entry {
  std::string path;
  std::string name;
  int64_t size = 0;
  bool is_dir = false;
};

// The sub-folders of <remote>:<path>, sorted by lower-cased name
// (`lsjson --dirs-only --no-mimetype --no-modtime`, at most 60 s).
// Errors: rclone: %s (Explain of rclone's error output), rclone lsjson: %w.
Result<std::vector<Entry>> ListDirs(const Context& ctx, std::string_view remote_path);
// The same with further rclone flags before the path (such as the short time
// limits of a probe).
Result<std::vector<Entry>> ListDirs(const Context& ctx, std::string_view remote_path,
                                    const std::vector<std::string>& flags);

// Whether the folder <remote>:<path> can be listed, asked with short limits
// (one try, 5 s to connect or between bytes, 10 s in all): the check of a
// remote before it is mounted. A listing, not a stat: rclone answers the stat
// of a remote's root without asking the server, so wrong keys and a missing
// bucket would pass. Errors as ListDirs, or rclone: no answer from the
// remote within 10 s.
Error CheckRemote(const Context& ctx, std::string_view remote_path);

// The entry of <remote>:<path> itself (`lsjson --stat`, at most 60 s): the
// drive check of a remote folder. Errors as ListDirs.
Result<Entry> Stat(const Context& ctx, std::string_view remote_path);

}  // namespace velmora::rclone
