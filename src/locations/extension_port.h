// What the presentation asks of a domain's File Provider extension: the
// entry points the system calls to show a Location (enumerators, one item,
// one file's contents) and the write entries, which answer read-only.
// HostedExtension passes them to the extension the host made for the
// domain; tests put a fake behind the same interface.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "fileprovider/answers.h"
#include "fileprovider/completion.h"
#include "fileprovider/enumeration.h"
#include "fileprovider/progress.h"

namespace velmora::extension {
class Extension;
}

namespace velmora::locations {

using fileprovider::Completion;
using fileprovider::ItemIdentifier;
using fileprovider::ItemPtr;
using fileprovider::ProgressPtr;

class ExtensionPort {
 public:
  virtual ~ExtensionPort() = default;

  virtual Result<std::unique_ptr<fileprovider::Enumerator>> EnumeratorFor(const ItemIdentifier& container) = 0;
  virtual ProgressPtr ItemFor(const ItemIdentifier& id, Completion<fileprovider::ItemAnswer> done) = 0;
  virtual ProgressPtr FetchContents(const ItemIdentifier& id, const std::optional<fileprovider::ItemVersion>& version,
                                    Completion<fileprovider::ContentsAnswer> done) = 0;
  virtual ProgressPtr CreateItem(const ItemPtr& item_template, uint64_t fields, uint32_t options,
                                 Completion<fileprovider::WriteAnswer> done) = 0;
  virtual ProgressPtr ModifyItem(const ItemPtr& item, uint64_t changed_fields, uint32_t options,
                                 Completion<fileprovider::WriteAnswer> done) = 0;
  virtual ProgressPtr DeleteItem(const ItemIdentifier& id, uint32_t options, Completion<Error> done) = 0;
  // The drive's current sync anchor.
  virtual fileprovider::SyncAnchor CurrentAnchor() = 0;
};

// The entry points of the extension that the host made for a domain.
std::shared_ptr<ExtensionPort> HostedExtension(std::shared_ptr<extension::Extension> ext);

}  // namespace velmora::locations
