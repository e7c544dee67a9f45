// The mount table of this process (/proc/self/mountinfo) and the
// mount-point test built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mount {

// One line of the table.
struct MountEntry {
  std::string mount_point;  // decoded ("\040" is a blank)
  std::string fs_type;      // "nfs", "fuse.velmora", ...
  std::string source;       // "localhost:/", "127.0.0.1:/", ...
};

// The entries of a mountinfo text; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// A field of the table with its octal escapes ("\040", "\011", "\012",
// "\134") turned back into the bytes they stand for.
std::string DecodeMountField(std::string_view field);

// The absolute form of `path` as the table spells mount points: its folder
// resolved through symbolic links, its last element kept as it is (so a dead
// mount, which cannot be looked at, still compares equal).
std::string CanonicalMountPath(const std::string& path);

// The entry mounted exactly on `path` (the latest when stacked), if any.
std::optional<MountEntry> FindMount(const std::string& path);

}  // namespace velmora::mount
