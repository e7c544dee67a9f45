// READDIR and READDIRPLUS: a folder's listing in pages, held between pages
// under a verifier.
#include <algorithm>
#include <memory>
#include <string_view>

#include "nfs/protocol.h"
#include "nfs3_internal.h"

namespace velmora::nfs::v3 {

// A cookie is the number of entries already passed, so a page starts at entries[cookie]. The
// verifier ties later pages to the listing the first one was cut from.
bool ReadDir(Server::Impl& s, xdr::Reader& r, Reply& out, bool plus) {
  auto fh = r.Opaque(kMaxHandle + 1);
  uint64_t cookie = r.U64();
  uint64_t verf = r.U64();
  uint32_t dircount = plus ? r.U32() : 0;
  uint32_t maxcount = r.U32();
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), w.Bool(false), true;
  auto dfi = t.fs->Stat(t.path);
  if (!dfi) return w.U32(GoneStatus(dfi.error(), t)), w.Bool(false), true;
  if (!dfi->IsDir()) return w.U32(kErrNotDir), PutPostOp(w, &*dfi, t.path), true;
  if (!May(out.caller, *dfi, kMayRead)) return w.U32(kErrAccess), PutPostOp(w, &*dfi, t.path), true;

  std::shared_ptr<const CachedListing> listing;
  // Cookie 0 always lists afresh, so a new scan sees the folder as it is now.
  if (cookie != 0) listing = s.handler->DataForVerifier(t.path, verf);
  if (!listing) {
    // A first page, or a verifier that has been evicted: list again and go
    // on from the cookie's position.
    auto entries = t.fs->ReadDir(t.path);
    if (!entries) return w.U32(StatusOf(entries.error())), PutPostOp(w, &*dfi, t.path), true;
    auto l = std::make_shared<CachedListing>();
    l->entries = std::move(*entries);
    listing = l;
    verf = s.handler->VerifierFor(t.path, listing);
  }
  const auto& entries = listing->entries;
  // A cookie equal to the size is valid and gives an empty last page with eof. A larger one can
  // come up when the folder shrank before being listed again.
  if (cookie > entries.size()) return w.U32(kErrBadCookie), PutPostOp(w, &*dfi, t.path), true;

  maxcount = std::min<uint32_t>(maxcount, kMaxTransfer);
  size_t start = w.Size();
  w.U32(kOK);
  PutPostOp(w, &*dfi, t.path);
  w.U64(verf);
  size_t limit = start + maxcount - 8;  // room for the list end and eof
  size_t dirbytes = 0;
  size_t i = static_cast<size_t>(cookie);
  size_t sent = 0;
  for (; i < entries.size(); ++i) {
    const FileRecord& e = entries[i];
    std::string_view name = e.name;
    size_t mark = w.Size();
    HandlePath child = Child(t.path, name);
    w.Bool(true);
    w.U64(IdOf(e, child));
    w.Opaque(name);
    // The first entry carries cookie 1, so a client that stops there resumes at entries[1].
    w.U64(i + 1);
    // File id, name length, padded name and cookie: "abc" takes 8 + 4 + 3 + 1 + 8 = 24 bytes.
    size_t entry_dir = 8 + 4 + name.size() + xdr::Pad(name.size()) + 8;
    if (plus) {
      PutPostOp(w, &e, child);
      auto h = s.handler->ToHandle(t.fs, child);
      w.Bool(h.ok());
      if (h) w.Opaque(*h);
    }
    // The entry is written first and measured after, then cut back to mark if it does not fit. The
    // dircount limit spares the first entry, so a tiny value still makes progress.
    if (w.Size() > limit || (plus && dircount && dirbytes + entry_dir > dircount && sent > 0)) {
      w.Truncate(mark);
      break;
    }
    dirbytes += entry_dir;
    ++sent;
  }
  // An empty page without eof would leave the client asking for the same cookie again, so the
  // reply is rewound and answered as too small.
  if (sent == 0 && i < entries.size()) {
    w.Truncate(start);
    w.U32(kErrTooSmall);
    PutPostOp(w, &*dfi, t.path);
    return true;
  }
  w.Bool(false);
  w.Bool(i >= entries.size());
  return true;
}

}  // namespace velmora::nfs::v3
