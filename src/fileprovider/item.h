// What the system reads of an item: the framework's item protocol. Items are
// immutable and may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "fileprovider/identifiers.h"

namespace velmora::fileprovider {

// What the user may do with an item (bits).
enum Capabilities : uint32_t {
  kAllowsReading = 1,
  kAllowsWriting = 2,
  kAllowsReparenting = 4,
  kAllowsRenaming = 8,
  kAllowsTrashing = 16,
  kAllowsDeleting = 32,
};

// When the system fetches an item's contents.
enum class ContentPolicy : int {
  kInherited = 0,
  kDownloadLazily = 1,  // when a program opens the file
  kDownloadLazilyAndEvictOnRemoteUpdate = 2,
  kDownloadEagerlyAndKeepDownloaded = 3,
};

// Two versions the system compares to learn whether contents or metadata changed.
struct ItemVersion {
  std::string content;   // bytes
  std::string metadata;  // bytes
  bool operator==(const ItemVersion&) const = default;
};

// Uniform type identifiers of the two types every item conforms to.
inline constexpr char kTypeFolder[] = "public.folder";
inline constexpr char kTypeData[] = "public.data";

class Item {
 public:
  virtual ~Item() = default;
  virtual ItemIdentifier Identifier() const = 0;
  virtual ItemIdentifier Parent() const = 0;
  virtual std::string Filename() const = 0;
  virtual uint32_t Capabilities() const = 0;
  virtual fileprovider::ContentPolicy ContentPolicy() const = 0;
  // The size in bytes, when known.
  virtual std::optional<int64_t> DocumentSize() const = 0;
  virtual std::optional<SysTime> ContentModificationDate() const = 0;
  virtual fileprovider::ItemVersion ItemVersion() const = 0;
  // A uniform type identifier; kTypeFolder for folders.
  virtual std::string ContentType() const = 0;

  bool IsFolder() const { return ContentType() == kTypeFolder; }
};

using ItemPtr = std::shared_ptr<const Item>;

}  // namespace velmora::fileprovider
