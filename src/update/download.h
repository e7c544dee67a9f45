// Downloading a release's archive with its size and SHA-256 checks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "update/feed.h"

namespace velmora::update {

// Called after every chunk with the bytes so far and the expected size.
using Progress = std::function<void(int64_t done, int64_t expected)>;

// The bytes of the body between two writes and progress reports.
inline constexpr size_t kChunk = 256 * 1024;

// The last element of `url` read as a slash-separated path (trailing slashes
// ignored); empty when there is none.
std::string DownloadName(std::string_view url);

// The user's own folder for update downloads: $XDG_CACHE_HOME (when
// absolute, else ~/.cache) + "/velmora/updates". Not made here.
Result<std::string> DownloadRoot();

// Makes `path` (missing parents too, mode 0700) and checks that it is a
// folder nobody but this user can enter or change: not a link, owned by the
// effective user, no access for group or others. A folder of ours with wider
// access is narrowed to 0700; anything else is refused with
// "PATH is not a private folder: WHY".
Error PrivateFolder(const std::string& path);

// Downloads the release's asset into `folder` (made private, see
// PrivateFolder) as the last element of its address, once the asset passes
// CheckAsset, streaming through one kChunk buffer and hashing as it writes.
// The file is made new (mode 0600): whatever already has its name, a link
// included, is left alone and the download fails. Reading stops as soon as
// the body runs past the feed's size. On every failure the file is removed.
// Errors: CheckAsset's; "the download has no file name"; a transport error
// unchanged; "download: STATUS LINE"; write and read errors; "download is N
// bytes, expected M"; "download is longer than the M bytes expected"; "the
// download's checksum does not match latest.json; not installing it" (also
// when the feed gave no checksum). Gives the verified file's path.
Result<std::string> Download(const Context& ctx, const Release& release, const std::string& folder,
                             const Progress& progress);

}  // namespace velmora::update
