// The backend of a Google Drive or S3 drive: its folders and files through
// the rclone remote-control daemon that the main program runs (Rclone).
// Items are identified by their path below the drive's fs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "extension/backend.h"
#include "extension/item.h"
#include "extension/rclone/rclone.h"
#include "extension/store.h"

namespace velmora::extension {

class Extension;

// The domain of RcloneError as the system sees it (code 1).
inline constexpr char kRcloneErrorDomain[] = "VelmoraProvider.RcloneError";

// The item of an rclone entry: identifier its path, parent the part before
// the last "/" (the root container for a top-level entry), no size for a
// folder or a negative size, `size` instead of the entry's when given, and
// the etag "<size>-<ModTime>".
ItemPtr ItemFromRclone(const RcloneEntry& e, std::optional<int64_t> size = std::nullopt);

class RcloneBackend : public Backend {
 public:
  // The backend of the drive `cfg` of `ext`'s domain. MissingDrive(label)
  // when the descriptor has no usable rc_url (an http address on loopback),
  // no fs or no rc_auth. A retry reads the descriptor again through `ext`;
  // each call's line goes to `ext`'s log.
  static Result<std::shared_ptr<Backend>> Make(const Extension& ext, const DriveConfig& cfg,
                                               RcloneRuntime runtime = {});

  // The root container is the fs's root (""); any other container is the folder at that path.
  Result<Listing> Children(const Context& ctx, const ItemIdentifier& container,
                           const std::optional<std::string>& next) override;
  // A path the daemon does not know is no such item.
  Result<ItemPtr> Lookup(const Context& ctx, const ItemIdentifier& id) override;
  // The item's size is that of the file actually written.
  Result<Fetched> Fetch(const Context& ctx, const ItemIdentifier& id, const std::string& dir) override;

 private:
  explicit RcloneBackend(std::unique_ptr<Rclone> rclone) : rclone_(std::move(rclone)) {}
  std::unique_ptr<Rclone> rclone_;
};

}  // namespace velmora::extension
