/*
 * Turns the drive's stored settings into a backend for the request at hand. Children goes through
 * GetSource, which picks rclone or Microsoft Graph, and hands the call to that backend. Settings
 * are read anew for each source and sync anchor, while the root folder's id is cached between
 * calls under a mutex. The extension must be owned by a shared_ptr, since backends and tasks take
 * references to it.
 */
#include "extension/extension.h"

#include "extension/graph_backend.h"
#include "fileprovider/errors.h"
#include "fileprovider/identifiers.h"

namespace velmora::extension {

using fileprovider::kRootContainer;

std::shared_ptr<Extension> Extension::Make(fileprovider::Domain domain, fileprovider::System system,
                                           Options options) {
  return std::shared_ptr<Extension>(new Extension(std::move(domain), std::move(system), std::move(options)));
}

// Members are initialised in the order the class declares them, so domain_ and system_ must be
// declared before log_ and daemon_, which read them.
Extension::Extension(fileprovider::Domain domain, fileprovider::System system, Options options)
    : domain_(std::move(domain)),
      system_(std::move(system)),
      options_(std::move(options)),
      log_(system_.log, kLogSubsystem, kLogCategory),
      daemon_(std::make_shared<DaemonWatch>(log_, domain_.identifier)) {
  // Spawn and the enumerators use tasks without a null check, so a default pool is set here.
  if (!system_.tasks) system_.tasks = std::make_shared<fileprovider::TaskPool>();
  log_.Default("extension started for " + domain_.identifier);
}

Extension::~Extension() = default;

Result<Source> Extension::GetSource() const {
  auto cfg = store::Drive(system_, domain_.identifier);
  if (!cfg) return cfg.error();
  Source src;
  if (cfg->IsRclone()) {
    if (!options_.rclone)
      return fileprovider::NewError(fileprovider::kCocoaErrorDomain, fileprovider::kFeatureUnsupported,
                                    "rclone drives are not served by this extension");
    auto backend = options_.rclone(*this, *cfg);
    if (!backend) return backend.error();
    src.kind = Source::Kind::kRclone;
    src.backend = std::move(*backend);
    src.config = std::move(*cfg);
    return src;
  }
  if (!cfg->account || !cfg->drive_id) return MissingDrive(cfg->label);
  auto token = store::Token(system_, *cfg->account);
  if (!token) return token.error();
  src.kind = Source::Kind::kGraph;
  src.graph = std::make_shared<Graph>(std::move(*token), options_.graph_base);
  // Copied before cfg is moved on the next line; the backend is then built from src, not from the
  // emptied cfg.
  src.drive_id = *cfg->drive_id;
  src.config = std::move(*cfg);
  src.backend = std::make_shared<GraphBackend>(shared_from_this(), src.graph, src.drive_id, src.config);
  return src;
}

Result<std::string> Extension::Root(const Context& ctx, const Graph& graph, const std::string& drive_id,
                                    const DriveConfig& cfg) const {
  {
    // The lock is not held during the lookup below, so two threads may both ask Graph for the
    // folder; the later one to store wins.
    std::lock_guard lk(root_mu_);
    if (root_ && root_->drive_id == drive_id && root_->path == cfg.path) return root_->id;
  }
  auto item = graph.ItemAtPath(ctx, drive_id, cfg.path);
  if (!item) return item.error();
  std::lock_guard lk(root_mu_);
  root_ = RootCache{drive_id, cfg.path, item->id};
  return item->id;
}

fileprovider::SyncAnchor Extension::SyncAnchor() const {
  auto cfg = store::Drive(system_, domain_.identifier);
  if (!cfg) return kDefaultAnchor;
  // With backend unset, drive id d1, no fs and path Docs, this gives v2|graph|d1||Docs. Changing
  // one of these settings expires the anchors the system holds.
  return "v2|" + cfg->backend.value_or("graph") + "|" + cfg->drive_id.value_or("") + "|" + cfg->fs.value_or("") +
         "|" + cfg->path;
}

Result<Listing> Extension::Children(const Context& ctx, const ItemIdentifier& container,
                                    const std::optional<std::string>& next) {
  log_.Default("children of " + container);
  auto src = GetSource();
  if (!src) return src.error();
  return src->backend->Children(ctx, container, next);
}

ItemIdentifier Extension::ParentOf(const GraphItem& g, const std::string& root_id) {
  // The drive's folder is presented as kRootContainer, so a parent equal to root_id is reported
  // under that name, as is a missing parent.
  if (!g.parent || !g.parent->id || *g.parent->id == root_id) return kRootContainer;
  return *g.parent->id;
}

Error Extension::ReadOnlyError() { return fileprovider::CocoaError(fileprovider::kFileWriteNoPermission, kReadOnlyMessage); }

void Extension::LogFailure(const std::string& what, const Error& err) const {
  if (Is(err, ErrDaemonDown)) return;
  log_.Error(what + ": " + ErrorText(err));
}

std::string Extension::ErrorText(const Error& err) {
  if (const StoreError* s = As<StoreError>(err)) return s->Text();
  if (const GraphError* g = As<GraphError>(err)) return g->Description();
  return err.message();
}

void Extension::Spawn(std::function<void()> body, std::function<void(const Error&)> failed) {
  system_.tasks->Spawn(std::move(body), std::move(failed));
}

}  // namespace velmora::extension
