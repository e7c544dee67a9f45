/*
 * Presents an extension held in the same process as an ExtensionPort, passing each call straight
 * on to it and handing its result or progress back unchanged.
 */
#include "extension/extension.h"
#include "locations/extension_port.h"

namespace velmora::locations {

namespace {

class Hosted : public ExtensionPort {
 public:
  explicit Hosted(std::shared_ptr<extension::Extension> ext) : ext_(std::move(ext)) {}

  Result<std::unique_ptr<fileprovider::Enumerator>> EnumeratorFor(const ItemIdentifier& container) override {
    return ext_->EnumeratorFor(container);
  }
  ProgressPtr ItemFor(const ItemIdentifier& id, Completion<fileprovider::ItemAnswer> done) override {
    return ext_->ItemFor(id, std::move(done));
  }
  ProgressPtr FetchContents(const ItemIdentifier& id, const std::optional<fileprovider::ItemVersion>& version,
                            Completion<fileprovider::ContentsAnswer> done) override {
    return ext_->FetchContents(id, version, std::move(done));
  }
  ProgressPtr CreateItem(const ItemPtr& item_template, uint64_t fields, uint32_t options,
                         Completion<fileprovider::WriteAnswer> done) override {
    // The port has no parameter for the extension's third argument, so it goes as absent whatever
    // `fields` says.
    return ext_->CreateItem(item_template, fields, std::nullopt, options, std::move(done));
  }
  ProgressPtr ModifyItem(const ItemPtr& item, uint64_t changed_fields, uint32_t options,
                         Completion<fileprovider::WriteAnswer> done) override {
    // The version sent is the one `item` itself carries, so `item` must not be null.
    return ext_->ModifyItem(item, item->ItemVersion(), changed_fields, std::nullopt, options, std::move(done));
  }
  ProgressPtr DeleteItem(const ItemIdentifier& id, uint32_t options, Completion<Error> done) override {
    // Callers give no version to delete, so a default-constructed one goes along.
    return ext_->DeleteItem(id, fileprovider::ItemVersion{}, options, std::move(done));
  }
  fileprovider::SyncAnchor CurrentAnchor() override { return ext_->SyncAnchor(); }

 private:
  // Shared, so the extension lives at least as long as this port.
  std::shared_ptr<extension::Extension> ext_;
};

}  // namespace

// `ext` must not be null: the calls dereference it unchecked.
std::shared_ptr<ExtensionPort> HostedExtension(std::shared_ptr<extension::Extension> ext) {
  return std::make_shared<Hosted>(std::move(ext));
}

}  // namespace velmora::locations
