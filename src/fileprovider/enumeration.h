// Enumerators: how the system learns what a container holds and whether it
// changed. The system makes one per container through the extension, asks
// it for pages of items and for changes since a sync anchor, and calls
// Invalidate when it is done with it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fileprovider/item.h"

namespace velmora::fileprovider {

// A page cursor: bytes the extension hands out and gets back unchanged.
using Page = std::string;
// A sync anchor: bytes that stand for the state a change query starts from.
using SyncAnchor = std::string;

// How far one folder's listing may go before it is taken for a server that
// never ends it: pages, items, and the text its items hold (identifiers,
// names, versions). Real folders stay far below (a Graph page holds up to
// 200 items).
inline constexpr int kMaxListingPages = 1000;
inline constexpr size_t kMaxListingItems = 200000;
inline constexpr size_t kMaxListingBytes = size_t{64} << 20;
// The text of an item that a listing keeps, counted against kMaxListingBytes.
size_t ListedBytes(const Item& item);

// The two pages with which the system asks for the first page.
extern const Page kInitialPageSortedByName;
extern const Page kInitialPageSortedByDate;
bool IsInitialPage(const Page& p);

// Receives one page of a listing: DidEnumerate any number of times, then
// exactly one of FinishEnumerating (with the next page, or none after the
// last) and FinishEnumeratingWithError.
class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void DidEnumerate(std::vector<ItemPtr> items) = 0;
  virtual void FinishEnumerating(std::optional<Page> next) = 0;
  virtual void FinishEnumeratingWithError(Error err) = 0;
};

// Receives the changes since an anchor, then exactly one of
// FinishEnumeratingChanges and FinishEnumeratingWithError.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void DidUpdate(std::vector<ItemPtr> items) = 0;
  virtual void DidDelete(std::vector<ItemIdentifier> ids) = 0;
  virtual void FinishEnumeratingChanges(SyncAnchor anchor, bool more_coming) = 0;
  virtual void FinishEnumeratingWithError(Error err) = 0;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void Invalidate() = 0;
  // May answer later, from another thread.
  virtual void EnumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
  virtual void EnumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor from) = 0;
  virtual void CurrentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> done) = 0;
};

}  // namespace velmora::fileprovider
