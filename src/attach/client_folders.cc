// Folder listings and file system figures.
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "client_internal.h"

namespace velmora::attach {

// Lists a folder page by page and reads a file system's space and file counts, both as lambdas run
// on a pooled connection. The listing carries its cookie and verifier from one reply to the next,
// and takes a page into the result only once the reader has got through it without a fault.
// Repeated cookies and oversized folders both end in this error, so a server cannot keep the loop
// going for good.
const Error ErrEndlessListing = Error::FromErrno(EIO, "the folder listing does not end");

Result<std::vector<DirEntry>> Client::ReadDirPlus(const Cred& c, const Handle& dir, uint64_t* dir_fileid) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<std::vector<DirEntry>> {
    std::vector<DirEntry> out;
    // The longest name taken from a listing (names on Linux file systems
    // take at most 255 bytes; this leaves room for other servers).
    constexpr size_t kMaxName = 1024;
    std::unordered_set<uint64_t> asked;  // the cookie of every page asked for
    READDIRPLUS3args args{};
    args.dir = Fh(dir);
    args.dircount = dsize_;
    args.maxcount = dsize_;
    bool restarted = false;
    for (bool eof = false; !eof;) {
      // A repeated cookie would fetch the same page again: if the page for cookie 0 ends on cookie
      // 0, the second insert fails here.
      if (!asked.insert(args.cookie).second)
        return Errorf("readdirplus: page {} asked for again after {} entries: {}", args.cookie, out.size(),
                      ErrEndlessListing);
      bool bad_cookie = false;
      Error e = One(conn, NFS3_READDIRPLUS, zdr_READDIRPLUS3args, &args, [&](XdrReader& r) -> Error {
        const uint32_t status = ReadStatus(r);
        if (status == NFS3ERR_BAD_COOKIE && !restarted) {
          // No error is returned, so the loop below can restart; a second bad cookie falls through
          // to the status error.
          bad_cookie = true;
          return {};
        }
        if (status != NFS3_OK) return StatusError(static_cast<int>(status), "readdirplus");
        auto dir_attr = ReadPostOpAttr(r);
        auto verf = r.Fixed("cookie verifier", NFS3_COOKIEVERFSIZE);
        // The page is read whole before any of it is used.
        std::vector<DirEntry> page;
        uint64_t last_cookie = args.cookie;
        bool any = false;
        while (r.Ok() && r.Bool("entry follows")) {
          DirEntry d;
          d.fileid = r.U64("file id");
          d.name = r.String("name", kMaxName);
          last_cookie = r.U64("cookie");
          d.attr = ReadPostOpAttr(r);
          d.fh = ReadPostOpHandle(r);
          // Set before the filter, so a page holding just "." and ".." still counts as progress
          // and the listing goes on.
          any = true;
          if (d.name.empty() || d.name == "." || d.name == "..") continue;
          // Counts kept entries including this page's: with a limit of 3, the fourth kept name
          // fails.
          if (out.size() + page.size() >= cfg_.max_folder_entries) {
            if (!r.Ok()) return {};
            return Errorf("readdirplus: more than {} entries: {}", cfg_.max_folder_entries, ErrEndlessListing);
          }
          page.push_back(std::move(d));
        }
        const bool page_eof = r.Bool("end of folder");
        // Leaves on a fault before the cookie, verifier, file id or result is touched.
        if (!r.Ok()) return {};
        std::memcpy(args.cookieverf, verf.data(), sizeof args.cookieverf);
        if (dir_attr && dir_fileid) *dir_fileid = dir_attr->fileid;
        args.cookie = last_cookie;
        for (DirEntry& d : page) out.push_back(std::move(d));
        // An empty page ends the listing even without the end flag, since its cookie has not moved
        // and would be refused as repeated.
        eof = page_eof || !any;
        return {};
      });
      if (e) return e;
      if (bad_cookie) {
        // The folder changed under the listing: start again once.
        restarted = true;
        out.clear();
        // Without this, cookie 0 would count as asked for already and the restart would fail at
        // once.
        asked.clear();
        args.cookie = 0;
        std::memset(args.cookieverf, 0, sizeof args.cookieverf);
      }
    }
    return out;
  });
}

Result<FsStat> Client::Stat(const Cred& c, const Handle& fh) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<FsStat> {
    FSSTAT3args args{};
    args.fsroot = Fh(fh);
    FsStat out;
    Error e = One(conn, NFS3_FSSTAT, zdr_FSSTAT3args, &args, [&](XdrReader& r) -> Error {
      const uint32_t status = ReadStatus(r);
      if (status != NFS3_OK) return StatusError(static_cast<int>(status), "fsstat");
      (void)ReadPostOpAttr(r);
      // Fields come in wire order, after the optional attributes are read past; free counts
      // everything unused, available what this caller may use.
      out.total_bytes = r.U64("total bytes");
      out.free_bytes = r.U64("free bytes");
      out.avail_bytes = r.U64("available bytes");
      out.total_files = r.U64("total files");
      out.free_files = r.U64("free files");
      out.avail_files = r.U64("available files");
      return {};
    });
    if (e) return e;
    return out;
  });
}

}  // namespace velmora::attach
