// The enumerators the extension hands out: a folder enumerator per
// container, listed page by page, and the always empty working set. Neither
// reports changes item by item: a change query is answered with no changes
// while the drive's anchor is the one the system holds, else with
// SyncAnchorExpired.
#include "base/utf8.h"
#include "extension/extension.h"
#include "fileprovider/errors.h"
#include "fileprovider/identifiers.h"

namespace velmora::extension {

using fileprovider::ChangeObserver;
using fileprovider::EnumerationObserver;
using fileprovider::Page;

namespace {

// The page text as UTF-8, invalid bytes replaced by U+FFFD.
std::string PageText(const Page& page) { return utf8::Valid(page); }

// Lists one container a page at a time and keeps no position of its own: the text returned with
// one page comes back from the system as the page argument for the next.
class FolderEnumerator : public fileprovider::Enumerator {
 public:
  FolderEnumerator(std::shared_ptr<Extension> ext, ItemIdentifier container)
      : ext_(std::move(ext)), container_(std::move(container)) {}

  // Cancels nothing: a running listing holds its own references and still reports to its observer.
  void Invalidate() override {}

  void EnumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) override {
    std::optional<std::string> next;
    // An initial page carries no backend text, so next stays empty and the listing starts from the
    // beginning.
    if (!fileprovider::IsInitialPage(page)) next = PageText(page);
    // Copied into locals so that the task does not capture this, and the enumerator may be
    // destroyed before the listing finishes.
    auto ext = ext_;
    auto container = container_;
    ext->System().tasks->Spawn(
        [ext, container, next, observer] {
          auto listing = ext->Children(ext->System().context, container, next);
          if (!listing) {
            ext->LogFailure("enumerate " + container, listing.error());
            observer->FinishEnumeratingWithError(listing.error());
            return;
          }
          ext->Log().Default(fmt::format("listed {}: {} items", container, listing->items.size()));
          observer->DidEnumerate(std::move(listing->items));
          // The observer gets the items first, then one finishing call: the page to ask for next,
          // or nullopt to end the listing.
          if (listing->next) observer->FinishEnumerating(Page(*listing->next));
          else observer->FinishEnumerating(std::nullopt);
        },
        [observer](const Error& e) { observer->FinishEnumeratingWithError(e); });
  }

  void EnumerateChanges(std::shared_ptr<ChangeObserver> observer, fileprovider::SyncAnchor from) override {
    // Recomputed from the drive's current settings, so an edited path or drive id makes the old
    // anchor differ.
    fileprovider::SyncAnchor now = ext_->SyncAnchor();
    if (from == now) {
      observer->FinishEnumeratingChanges(from, false);
      return;
    }
    ext_->Log().Default("sync anchor expired for " + container_);
    observer->FinishEnumeratingWithError(fileprovider::SyncAnchorExpired());
  }

  void CurrentSyncAnchor(std::function<void(std::optional<fileprovider::SyncAnchor>)> done) override {
    done(ext_->SyncAnchor());
  }

 private:
  std::shared_ptr<Extension> ext_;
  ItemIdentifier container_;
};

// Has no items but uses the same anchor as the folders, so a change of drive settings expires
// both.
class WorkingSetEnumerator : public fileprovider::Enumerator {
 public:
  explicit WorkingSetEnumerator(std::shared_ptr<Extension> ext) : ext_(std::move(ext)) {}

  void Invalidate() override {}

  void EnumerateItems(std::shared_ptr<EnumerationObserver> observer, Page) override {
    observer->FinishEnumerating(std::nullopt);
  }

  void EnumerateChanges(std::shared_ptr<ChangeObserver> observer, fileprovider::SyncAnchor from) override {
    if (from == ext_->SyncAnchor()) observer->FinishEnumeratingChanges(from, false);
    else observer->FinishEnumeratingWithError(fileprovider::SyncAnchorExpired());
  }

  void CurrentSyncAnchor(std::function<void(std::optional<fileprovider::SyncAnchor>)> done) override {
    done(ext_->SyncAnchor());
  }

 private:
  std::shared_ptr<Extension> ext_;
};

}  // namespace

// Only the two special ids are told apart here. An unknown container still gets an enumerator, and
// any error for it appears when its first page is listed.
Result<std::unique_ptr<fileprovider::Enumerator>> Extension::EnumeratorFor(const ItemIdentifier& container) {
  if (container == fileprovider::kWorkingSet)
    return std::unique_ptr<fileprovider::Enumerator>(new WorkingSetEnumerator(shared_from_this()));
  if (container == fileprovider::kTrashContainer) return fileprovider::NoSuchItem();
  return std::unique_ptr<fileprovider::Enumerator>(new FolderEnumerator(shared_from_this(), container));
}

}  // namespace velmora::extension
