// The host that plays the system for the File Provider extension: for a
// domain registered in the domain registry it makes the extension (one per
// domain, kept while the host lives) and drives its entry points as Finder
// would, waiting for each answer. It refuses every domain while the
// extension is disabled, and a domain the user has not enabled.
//
// Every operation reports the answer, the progress object the entry returned
// and how many times the completion handler ran. The sync anchor of each
// domain is kept beside the registry, in "<registry folder>/file-provider-anchors/<id>".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extension/extension.h"
#include "fileprovider/answers.h"
#include "fileprovider/enumeration.h"
#include "fileprovider/progress.h"
#include "fileprovider/system.h"
#include "provider/platform/registry.h"

namespace velmora::providerhost {

using fileprovider::ItemIdentifier;
using fileprovider::ItemPtr;
using provider::platform::DomainRecord;

// One entry's outcome.
template <class Answer>
struct Outcome {
  Answer answer{};
  fileprovider::ProgressPtr progress;
  int completions = 0;  // how many times the completion handler ran (1 unless the extension is at fault)
};

// One page of a listing.
struct PageOutcome {
  std::vector<ItemPtr> items;
  std::optional<fileprovider::Page> next;  // the cursor of the next page; none after the last
  Error error;
  int finishes = 0;  // FinishEnumerating and FinishEnumeratingWithError calls
};

// A change query.
struct ChangesOutcome {
  int64_t signals = 0;    // pending enumerator signals taken from the registry
  int64_t reimports = 0;  // pending re-import requests taken from the registry
  std::optional<fileprovider::SyncAnchor> stored;  // the anchor the host held, if any
  bool expired = false;    // the extension answered SyncAnchorExpired
  bool relisted = false;   // the container was listed again (no anchor yet, expired, or a re-import)
  fileprovider::SyncAnchor anchor;  // the anchor stored now
  std::vector<ItemPtr> items;       // the new listing, when relisted
  Error error;                      // a failure of the query or the listing
  int finishes = 0;
};

struct HostOptions {
  std::shared_ptr<provider::platform::DomainRegistry> registry;
  // group_container, temporary_directory, tasks, log; tasks made when empty.
  fileprovider::System system;
  extension::Options extension;
  // The folder of stored anchors; empty: beside the registry file.
  std::string anchors_dir;
  // How long to wait for an answer.
  Duration wait = std::chrono::minutes(30);
  // A listing that follows more cursors than this, holds more items, or
  // comes back to a cursor it has already followed, is taken for a loop and
  // ends with an error.
  int max_pages = fileprovider::kMaxListingPages;
  size_t max_items = fileprovider::kMaxListingItems;
};

class Host {
 public:
  explicit Host(HostOptions options);
  ~Host();

  // The registry's domains, and the user's switches.
  Result<std::vector<DomainRecord>> Domains();
  Error SetEnabled(const std::string& id, bool enabled);
  Error SetExtensionEnabled(bool enabled);

  // The domain's extension, made on first use. Refusals (kFileProviderErrorDomain):
  // kProviderNotFound while the extension is disabled, kDomainNotFound for an
  // unregistered domain, kDomainDisabled for a domain the user has not enabled.
  Result<std::shared_ptr<extension::Extension>> Open(const std::string& id);

  // One page of `container` (`page`: the cursor of the previous page, or an initial page).
  Result<PageOutcome> ListPage(const std::string& id, const ItemIdentifier& container,
                               const fileprovider::Page& page = fileprovider::kInitialPageSortedByName);
  // Every page, following the cursors, each handed to `each` as it arrives;
  // stops at the first error, which the last page carries. A cursor that
  // comes back, or more than max_pages pages, ends the listing with an
  // error (kCocoaErrorDomain, kFileReadUnknown) on the last page.
  Error ListEach(const std::string& id, const ItemIdentifier& container,
                 const std::function<void(PageOutcome&)>& each);
  // ListEach's pages, kept.
  Result<std::vector<PageOutcome>> ListAll(const std::string& id, const ItemIdentifier& container);
  Result<Outcome<fileprovider::ItemAnswer>> Item(const std::string& id, const ItemIdentifier& item);
  Result<Outcome<fileprovider::ContentsAnswer>> Fetch(const std::string& id, const ItemIdentifier& item);
  // Changes of `container` since the stored anchor (see ChangesOutcome).
  Result<ChangesOutcome> Changes(const std::string& id, const ItemIdentifier& container);
  // createItem of a file (or folder) named `filename` in `parent`.
  Result<Outcome<fileprovider::WriteAnswer>> Import(const std::string& id, const ItemIdentifier& parent,
                                                    const std::string& filename, bool folder, uint32_t options);
  Result<Outcome<fileprovider::WriteAnswer>> Modify(const std::string& id, const ItemIdentifier& item,
                                                    uint32_t options);
  Result<Outcome<Error>> Delete(const std::string& id, const ItemIdentifier& item);
  Result<Outcome<Error>> Action(const std::string& id, const std::string& action,
                                const std::vector<ItemIdentifier>& items);
  // The anchor the host holds for the domain, if any.
  std::optional<fileprovider::SyncAnchor> StoredAnchor(const std::string& id);

  const HostOptions& Options() const { return opts_; }

 private:
  template <class Answer, class Start>
  Result<Outcome<Answer>> Drive(const std::string& id, Start start);
  Result<PageOutcome> Page(const std::shared_ptr<extension::Extension>& ext, const ItemIdentifier& container,
                           const fileprovider::Page& page);
  Error Pages(const std::shared_ptr<extension::Extension>& ext, const ItemIdentifier& container,
              const std::function<void(PageOutcome&)>& each);
  Result<std::string> AnchorPath(const std::string& id);

  HostOptions opts_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<extension::Extension>> extensions_;
};

}  // namespace velmora::providerhost
