// The extension's answer whenever it describes one file or folder: an
// immutable item made from a Graph item, directly (the synthetic root
// folder), or by another backend through the designated constructor. Every
// item is read-only and downloaded when a program opens it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "extension/graph.h"
#include "fileprovider/item.h"

namespace velmora::extension {

using fileprovider::ItemIdentifier;
using fileprovider::ItemPtr;

class Item : public fileprovider::Item {
 public:
  Item(ItemIdentifier identifier, ItemIdentifier parent, std::string filename, bool is_folder,
       std::optional<int64_t> size, std::optional<SysTime> modified, std::string etag = {});

  // A Microsoft drive's item; the caller picks the parent by the parent rule.
  static ItemPtr FromGraph(const GraphItem& g, ItemIdentifier parent);
  // The synthetic root folder, named by the domain's display name.
  static ItemPtr Root(std::string display_name);

  ItemIdentifier Identifier() const override { return identifier_; }
  ItemIdentifier Parent() const override { return parent_; }
  std::string Filename() const override { return filename_; }
  // Reading only, for files and folders alike.
  uint32_t Capabilities() const override { return fileprovider::kAllowsReading; }
  fileprovider::ContentPolicy ContentPolicy() const override { return fileprovider::ContentPolicy::kDownloadLazily; }
  std::optional<int64_t> DocumentSize() const override { return size_; }
  std::optional<SysTime> ContentModificationDate() const override { return modified_; }
  // Content and metadata version: the etag's bytes.
  fileprovider::ItemVersion ItemVersion() const override { return {etag_, etag_}; }
  std::string ContentType() const override;

  const std::string& Etag() const { return etag_; }

 private:
  ItemIdentifier identifier_, parent_;
  std::string filename_;
  bool folder_;
  std::optional<int64_t> size_;
  std::optional<SysTime> modified_;
  std::string etag_;
};

// Graph's modification time: an internet date-time with a fraction of a
// second (kept to the millisecond), else one without; nullopt when neither parses.
std::optional<SysTime> ParseGraphTime(std::string_view text);

// The uniform type of a file named `filename`, by its extension (compared
// without regard to case): the registered type, else kTypeData.
std::string ContentTypeForName(std::string_view filename);

}  // namespace velmora::extension
