// The health gate: metadata may pass (bounded) while the drive is not ready;
// everything else waits for readiness.
#include "vfs/vfs.h"

namespace velmora::vfs {

namespace {

constexpr Duration kDefaultMetadataTimeout = std::chrono::seconds(3);

// Ready's error; none when ready or when no readiness test is set.
Error NotReady(const Gate& g) { return g.ready ? g.ready() : Error(); }

// Runs a metadata call: refused while not ready unless metadata is allowed,
// then bounded by the metadata limit while not ready.
template <class F>
auto Metadata(const Gate& g, const Context& ctx, F call) -> decltype(call(ctx)) {
  Error err = NotReady(g);
  if (!err) return call(ctx);
  if (!g.allow_metadata) return err;
  Duration limit = g.metadata_timeout > Duration::zero() ? g.metadata_timeout : kDefaultMetadataTimeout;
  auto [limited, cancel] = WithTimeout(ctx, limit);
  auto result = call(limited);
  cancel();
  return result;
}

}  // namespace

Result<Info> Gate::Stat(const Context& ctx, std::string_view path) {
  return Metadata(*this, ctx, [&](const Context& c) { return fs->Stat(c, path); });
}

Result<std::vector<Info>> Gate::ReadDir(const Context& ctx, std::string_view path) {
  return Metadata(*this, ctx, [&](const Context& c) { return fs->ReadDir(c, path); });
}

Result<vfs::Usage> Gate::Usage(const Context& ctx) {
  return Metadata(*this, ctx, [&](const Context& c) { return fs->Usage(c); });
}

Result<std::unique_ptr<File>> Gate::OpenFile(const Context& ctx, std::string_view path, int flags) {
  if (Error err = NotReady(*this)) return err;
  return fs->OpenFile(ctx, path, flags);
}

Error Gate::Mkdir(const Context& ctx, std::string_view path) {
  if (Error err = NotReady(*this)) return err;
  return fs->Mkdir(ctx, path);
}

Error Gate::Remove(const Context& ctx, std::string_view path) {
  if (Error err = NotReady(*this)) return err;
  return fs->Remove(ctx, path);
}

Error Gate::Rename(const Context& ctx, std::string_view oldpath, std::string_view newpath) {
  if (Error err = NotReady(*this)) return err;
  return fs->Rename(ctx, oldpath, newpath);
}

Error Gate::SetModTime(const Context& ctx, std::string_view path, Time mod_time) {
  if (Error err = NotReady(*this)) return err;
  return fs->SetModTime(ctx, path, mod_time);
}

Error Gate::SetMode(const Context& ctx, std::string_view path, uint32_t perm) {
  if (Error err = NotReady(*this)) return err;
  return fs->SetMode(ctx, path, perm);
}

}  // namespace velmora::vfs
