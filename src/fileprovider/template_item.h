// Items the system makes itself: the template of an item a program creates
// (a name in a folder, not yet on the server) and the system's record of an
// item it knows by identifier, handed to the write entries.
#pragma once

#include <optional>
#include <string>

#include "fileprovider/item.h"

namespace velmora::fileprovider {

class TemplateItem : public Item {
 public:
  TemplateItem(ItemIdentifier parent, std::string name, bool folder, ItemIdentifier id = kNewItem)
      : id_(std::move(id)), parent_(std::move(parent)), name_(std::move(name)), folder_(folder) {}

  // The identifier of an item that is not on the server yet.
  static constexpr char kNewItem[] = "NSFileProviderItemIdentifier-new";

  ItemIdentifier Identifier() const override { return id_; }
  ItemIdentifier Parent() const override { return parent_; }
  std::string Filename() const override { return name_; }
  uint32_t Capabilities() const override { return kAllowsReading | kAllowsWriting; }
  fileprovider::ContentPolicy ContentPolicy() const override { return ContentPolicy::kInherited; }
  std::optional<int64_t> DocumentSize() const override { return folder_ ? std::nullopt : std::optional<int64_t>(0); }
  std::optional<SysTime> ContentModificationDate() const override { return std::nullopt; }
  fileprovider::ItemVersion ItemVersion() const override { return {}; }
  std::string ContentType() const override { return folder_ ? kTypeFolder : kTypeData; }

 private:
  ItemIdentifier id_, parent_;
  std::string name_;
  bool folder_;
};

}  // namespace velmora::fileprovider
