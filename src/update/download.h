// Downloading a release's archive with its size and SHA-256 checks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "update/feed.h"

namespace velmora::update {

// Called after every chunk with the bytes so far and the expected size (0: unknown).
using Progress = std::function<void(int64_t done, int64_t expected)>;

// The bytes of the body between two writes and progress reports.
inline constexpr size_t kChunk = 256 * 1024;

// The last element of `url` read as a slash-separated path (trailing slashes
// ignored); empty when there is none.
std::string DownloadName(std::string_view url);

// Downloads the release's asset into `folder` (made, mode 0755) as the last
// element of its address, streaming through one kChunk buffer and hashing as
// it writes. Errors: "the download has no file name"; a transport error
// unchanged; "download: STATUS LINE"; write and read errors (the file stays);
// "download is N bytes, expected M" (the file stays); "the download's checksum
// does not match latest.json; not installing it" (the file is removed, also
// when the feed gave no checksum). Gives the verified file's path.
Result<std::string> Download(const Context& ctx, const Release& release, const std::string& folder,
                             const Progress& progress);

}  // namespace velmora::update
