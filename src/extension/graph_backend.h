// The backend of a Microsoft drive: its folders and files through the
// extension's Graph client.
#pragma once

#include <memory>
#include <string>

#include "extension/backend.h"
#include "extension/graph.h"
#include "extension/store.h"

namespace velmora::extension {

class Extension;

class GraphBackend : public Backend {
 public:
  GraphBackend(std::shared_ptr<const Extension> ext, std::shared_ptr<Graph> graph, std::string drive_id,
               DriveConfig cfg);

  // The root container lists the configured folder (Extension::Root); any
  // other container is the Graph item of that id. Items get their parents by
  // Extension::ParentOf.
  Result<Listing> Children(const Context& ctx, const ItemIdentifier& container,
                           const std::optional<std::string>& next) override;
  // A Graph 404 (also of the configured folder) is no such item.
  Result<ItemPtr> Lookup(const Context& ctx, const ItemIdentifier& id) override;
  // Every error, a 404 included, is passed on.
  Result<Fetched> Fetch(const Context& ctx, const ItemIdentifier& id, const std::string& dir,
                        const Written& written) override;

 private:
  std::shared_ptr<const Extension> ext_;
  std::shared_ptr<Graph> graph_;
  std::string drive_id_;
  DriveConfig cfg_;
};

}  // namespace velmora::extension
