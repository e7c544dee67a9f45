/*
 * Serves listing, look-up and fetching for a Microsoft drive by joining the Graph client with the
 * extension's remembered root folder. Each operation first gets the root's id from
 * Extension::Root, then asks Graph, and finally turns the replies into items whose parents are
 * worked out against that id.
 */
#include "extension/graph_backend.h"

#include "extension/extension.h"
#include "fileprovider/identifiers.h"

namespace velmora::extension {

GraphBackend::GraphBackend(std::shared_ptr<const Extension> ext, std::shared_ptr<Graph> graph, std::string drive_id,
                           DriveConfig cfg)
    : ext_(std::move(ext)), graph_(std::move(graph)), drive_id_(std::move(drive_id)), cfg_(std::move(cfg)) {}

Result<Listing> GraphBackend::Children(const Context& ctx, const ItemIdentifier& container,
                                       const std::optional<std::string>& next) {
  auto root = ext_->Root(ctx, *graph_, drive_id_, cfg_);
  if (!root) return root.error();
  const std::string& folder = container == fileprovider::kRootContainer ? *root : container;
  auto page = graph_->Children(ctx, drive_id_, folder, next);
  if (!page) return page.error();
  Listing out;
  out.items.reserve(page->value.size());
  // A child of the configured folder gets the root container as its parent, not the folder's Graph
  // id, so the system sees one consistent tree.
  for (const GraphItem& g : page->value) out.items.push_back(Item::FromGraph(g, Extension::ParentOf(g, *root)));
  out.next = std::move(page->next);
  return out;
}

Result<ItemPtr> GraphBackend::Lookup(const Context& ctx, const ItemIdentifier& id) {
  auto not_found = [](const Error& e) {
    const GraphError* g = As<GraphError>(e);
    return g && g->status == 404;
  };
  auto root = ext_->Root(ctx, *graph_, drive_id_, cfg_);
  if (!root) {
    // A null ItemPtr is a successful answer meaning "no such item"; a status such as 401 or 503
    // stays an error, so a passing failure is not mistaken for a deletion.
    if (not_found(root.error())) return ItemPtr();
    return root.error();
  }
  auto g = graph_->Item(ctx, drive_id_, id);
  if (!g) {
    if (not_found(g.error())) return ItemPtr();
    return g.error();
  }
  return Item::FromGraph(*g, Extension::ParentOf(*g, *root));
}

Result<Fetched> GraphBackend::Fetch(const Context& ctx, const ItemIdentifier& id, const std::string& dir,
                                    const Written& written) {
  auto root = ext_->Root(ctx, *graph_, drive_id_, cfg_);
  if (!root) return root.error();
  auto g = graph_->Item(ctx, drive_id_, id);
  if (!g) return g.error();
  // The item is read just before, so Download normally finds a new address in it.
  auto path = graph_->Download(ctx, *g, drive_id_, dir, written);
  if (!path) return path.error();
  return Fetched{std::move(*path), Item::FromGraph(*g, Extension::ParentOf(*g, *root))};
}

}  // namespace velmora::extension
