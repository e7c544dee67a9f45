/*
 * Answers a drive's listing, lookup and fetch requests by asking the rclone daemon and turning its
 * entries into items. Make checks the configuration, wires logging, daemon watching and endpoint
 * rereading into the client, and hands that client to the backend, which owns it. A request then
 * calls the client, passes a failure through ForSystem and builds its result with ItemFromRclone.
 * An entry the daemon does not have is a success with an empty result, not an error.
 */
#include "extension/rclone_backend.h"

#include <sys/stat.h>

#include "extension/extension.h"
#include "extension/urls.h"
#include "fileprovider/errors.h"
#include "fileprovider/identifiers.h"

namespace velmora::extension {

namespace {

// Errors as the system receives them: the daemon's replies in their own
// domain, transport failures as URL-loading errors; others unchanged.
Error ForSystem(const Error& err) {
  // The original error goes along as the last argument, so As<RcloneError> still finds it, with
  // its status, beneath the system's domain and code.
  if (As<RcloneError>(err)) return fileprovider::NewError(kRcloneErrorDomain, 1, err.message(), {}, err);
  if (As<net::TransportFailure>(err)) return FromTransport(err);
  return err;
}

}  // namespace

void DaemonWatch::Saw(const Error& down) {
  std::lock_guard lk(mu_);
  // Only a change gets past this line. As down_ starts false, a first answered request logs
  // nothing, and three refusals in a row log one line.
  if (static_cast<bool>(down) == down_) return;
  down_ = static_cast<bool>(down);
  if (down_)
    log_.Error(fmt::format("{}: {}; its requests fail at once until the app starts it again", domain_,
                           down.message()));
  else
    log_.Default(fmt::format("{}: the rclone daemon answers again", domain_));
}

ItemPtr ItemFromRclone(const RcloneEntry& e, std::optional<int64_t> size) {
  std::string parent = ParentPath(e.path);
  if (e.path.find('/') == std::string::npos) parent = fileprovider::kRootContainer;
  std::optional<int64_t> shown = size;
  if (!shown && !e.is_dir && e.size >= 0) shown = e.size;
  // The etag keeps the entry's own size even when `size` is given: an entry of 999 bytes fetched
  // as 5 shows 5 but still has the version "999-...", the same as in its listing.
  std::string etag = std::to_string(e.size) + "-" + e.mod_time.value_or("");
  return std::make_shared<Item>(e.path, parent, e.name, e.is_dir, shown, ParseRcloneDate(e.mod_time), etag);
}

Result<std::shared_ptr<Backend>> RcloneBackend::Make(const Extension& ext, const DriveConfig& cfg,
                                                     RcloneRuntime runtime) {
  auto endpoint = CheckEndpoint(cfg.rc_url, cfg.rc_auth);
  if (!cfg.rc_url || !endpoint || !cfg.fs) return MissingDrive(cfg.label);
  // The closure keeps its own copies of the system and the domain identifier, so it does not refer
  // to ext after Make returns.
  Rclone::Reread reread = [sys = ext.System(), domain = ext.Domain().identifier]() -> std::optional<RcloneEndpoint> {
    auto fresh = store::Drive(sys, domain);
    if (!fresh) return std::nullopt;
    auto ep = CheckEndpoint(fresh->rc_url, fresh->rc_auth);
    if (!ep) return std::nullopt;
    return *ep;
  };
  runtime.log = [log = ext.Log()](std::string_view line) { log.Default(line); };
  // The caller's hook is moved into the new one before runtime.daemon is replaced, and runs after
  // the watch.
  runtime.daemon = [watch = ext.Daemon(), also = std::move(runtime.daemon)](const Error& down) {
    watch->Saw(down);
    if (also) also(down);
  };
  auto rclone = std::make_unique<Rclone>(*cfg.fs, std::move(*endpoint), std::move(reread), std::move(runtime));
  return std::shared_ptr<Backend>(new RcloneBackend(std::move(rclone)));
}

Result<Listing> RcloneBackend::Children(const Context& ctx, const ItemIdentifier& container,
                                        const std::optional<std::string>&) {
  std::string path = container == fileprovider::kRootContainer ? std::string() : container;
  auto entries = rclone_->List(ctx, path);
  if (!entries) return ForSystem(entries.error());
  Listing out;
  for (const auto& e : *entries) out.items.push_back(ItemFromRclone(e));
  return out;  // one page: no next
}

Result<ItemPtr> RcloneBackend::Lookup(const Context& ctx, const ItemIdentifier& id) {
  auto entry = rclone_->Stat(ctx, id);
  if (!entry) return ForSystem(entry.error());
  if (!*entry) return ItemPtr();
  return ItemFromRclone(**entry);
}

Result<Fetched> RcloneBackend::Fetch(const Context& ctx, const ItemIdentifier& id, const std::string& dir,
                                     const Written& written) {
  auto entry = rclone_->Stat(ctx, id);
  if (!entry) return ForSystem(entry.error());
  if (!*entry) return Fetched{};
  auto file = rclone_->Download(ctx, (*entry)->path, dir, written);
  if (!file) return ForSystem(file.error());
  std::optional<int64_t> size;
  struct stat st;
  // If stat fails, size stays empty and the item falls back to the size the entry states.
  if (::stat(file->c_str(), &st) == 0) size = static_cast<int64_t>(st.st_size);
  return Fetched{*file, ItemFromRclone(**entry, size)};
}

}  // namespace velmora::extension
