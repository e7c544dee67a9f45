// Folder listings and file system figures.
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "client_internal.h"

namespace velmora::attach {

const Error ErrEndlessListing = Error::FromErrno(EIO, "the folder listing does not end");

// Asks for page after page on one connection, each from the cookie of the last entry seen. All
// listing state is local to the callback, so a retry by the pool starts from an empty list.
// dir_fileid may be null, and is left alone if no page carries the folder's attributes.
Result<std::vector<DirEntry>> Client::ReadDirPlus(const Cred& c, const Handle& dir, uint64_t* dir_fileid) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<std::vector<DirEntry>> {
    std::vector<DirEntry> out;
    std::unordered_set<uint64_t> asked;  // the cookie of every page asked for
    READDIRPLUS3args args{};
    args.dir = Fh(dir);
    args.dircount = dsize_;
    args.maxcount = dsize_;
    bool restarted = false;
    for (bool eof = false; !eof;) {
      // A cookie that comes back would make the loop go round forever, so it ends the listing with
      // an error.
      if (!asked.insert(args.cookie).second)
        return Errorf("readdirplus: page {} asked for again after {} entries: {}", args.cookie, out.size(),
                      ErrEndlessListing);
      bool bad_cookie = false;
      Error e = One<READDIRPLUS3res>(conn, rpc_nfs3_readdirplus_async, &args, [&](READDIRPLUS3res* res) -> Error {
        // Reported as success so that the loop below can restart. A second bad cookie falls
        // through to the status error.
        if (res->status == NFS3ERR_BAD_COOKIE && !restarted) {
          bad_cookie = true;
          return {};
        }
        if (res->status != NFS3_OK) return StatusError(res->status, "readdirplus");
        const auto& ok = res->READDIRPLUS3res_u.resok;
        // The server's verifier must go back with the next cookie.
        std::memcpy(args.cookieverf, ok.cookieverf, sizeof args.cookieverf);
        if (auto a = AttrOf(ok.dir_attributes); a && dir_fileid) *dir_fileid = a->fileid;
        // libnfs may place entries at addresses that are not 8-byte aligned:
        // copy each one out before reading it.
        bool any = false;
        for (const void* p = ok.reply.entries; p;) {
          entryplus3 en;
          std::memcpy(&en, p, sizeof en);
          p = en.nextentry;
          any = true;
          // Taken before the skip below, so that a page ending in ".." still moves the listing on.
          args.cookie = en.cookie;
          std::string name = en.name ? en.name : "";
          if (name.empty() || name == "." || name == "..") continue;
          // Counts only the entries kept: "." and ".." do not use up the limit.
          if (out.size() >= cfg_.max_folder_entries) {
            return Errorf("readdirplus: more than {} entries: {}", cfg_.max_folder_entries, ErrEndlessListing);
          }
          DirEntry d;
          d.name = std::move(name);
          d.fileid = en.fileid;
          d.fh = HandleOf(en.name_handle);
          d.attr = AttrOf(en.name_attributes);
          out.push_back(std::move(d));
        }
        // A page without entries leaves the cookie where it was, so it ends the listing even when
        // the server does not set eof.
        eof = ok.reply.eof || !any;
        return {};
      }, pool_.CallTimeout());
      if (e) return e;
      if (bad_cookie) {
        // The folder changed under the listing: start again once.
        restarted = true;
        out.clear();
        // Cookie 0 is already in the set; left there, it would make the restart look like an
        // endless listing.
        asked.clear();
        args.cookie = 0;
        std::memset(args.cookieverf, 0, sizeof args.cookieverf);
      }
    }
    return out;
  });
}

// Asks for the space and file counts of the file system that holds fh. They are read inside the
// callback, while the reply is still valid.
Result<FsStat> Client::Stat(const Cred& c, const Handle& fh) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<FsStat> {
    FSSTAT3args args{};
    args.fsroot = Fh(fh);
    FsStat out;
    Error e = One<FSSTAT3res>(conn, rpc_nfs3_fsstat_async, &args, [&](FSSTAT3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "fsstat");
      const auto& ok = res->FSSTAT3res_u.resok;
      out = {ok.tbytes, ok.fbytes, ok.abytes, ok.tfiles, ok.ffiles, ok.afiles};
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return out;
  });
}

}  // namespace velmora::attach
