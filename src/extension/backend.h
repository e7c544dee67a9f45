// One drive's backend, as the extension uses it for one request: Microsoft
// Graph (graph_backend.cc) or the rclone remote-control daemon, chosen by
// the drive descriptor's backend. A backend is made afresh by
// Extension::GetSource for every request and dropped when the request ends.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "extension/item.h"

namespace velmora::extension {

// One page of a container's children, in the backend's order.
struct Listing {
  std::vector<ItemPtr> items;
  std::optional<std::string> next;  // the next page's text (a Graph next link), or none after the last
};

// A file's contents, downloaded.
struct Fetched {
  std::string path;  // the new file, handed to the system
  ItemPtr item;      // the item the contents belong to
};

class Backend {
 public:
  virtual ~Backend() = default;

  // One page of `container`'s children; fileprovider::kRootContainer is the
  // drive's configured folder. `next` is the text a previous page gave.
  virtual Result<Listing> Children(const Context& ctx, const ItemIdentifier& container,
                                   const std::optional<std::string>& next) = 0;
  // The item `id` (never the root container). A null item means the backend
  // knows no such item: the system is answered with no-such-item, and
  // nothing is logged.
  virtual Result<ItemPtr> Lookup(const Context& ctx, const ItemIdentifier& id) = 0;
  // Told, after each piece of a download is written, the file it goes into
  // (before it is handed over) and the bytes it holds.
  using Written = std::function<void(const std::string& file, int64_t bytes)>;

  // Downloads the current contents of `id` into `dir`, telling `written`
  // (when set) how far it has come. A null item means no such item, as for Lookup.
  virtual Result<Fetched> Fetch(const Context& ctx, const ItemIdentifier& id, const std::string& dir,
                                const Written& written) = 0;
};

}  // namespace velmora::extension
