// One Location presented as a folder: the file-system requests the kernel
// sends for it, answered with the File Provider extension's entry points, as
// the system answers Finder for a domain.
//
// Every item the kernel knows has an inode, kept until the kernel forgets it;
// the root folder is the domain's root container (kRootIno). A folder is
// listed through its enumerator, every page, when a program opens it; a name
// is looked up in the folder's last listing while it is younger than
// `listing_ttl`, else the folder is listed again (the framework has no
// look-up by name); a listing that runs past `max_pages`, `max_items` or
// `max_listing_bytes` fails (EIO), and one that no request waits for any
// more stops at its next page and lets its items go. A name that cannot be
// a file name here (empty, ".", "..", holding "/" or NUL, not UTF-8, longer
// than 255 bytes) or that a folder holds twice is left out of the folder,
// logged once while the folder's listings go on leaving it out. A name is
// found under its composed (NFC) and its decomposed (NFD) form alike, an
// exact match first. Attributes come from the items: size, modification
// time, folder or file; folders read-only 0555, files 0444, owned by the process.
//
// A file's contents are fetched through the extension when it is opened,
// into the domain's temporary folder, and served from there while the item's
// version (its etag) is unchanged: when contents are kept, an item seen more
// than `fresh` ago is asked for again at open, and a new version is fetched
// again (a fetch answers the current item itself). The open does not wait
// for the whole file: once the fetch has written its first bytes, reads are
// served from the part written (the fetch reports its file and progress
// through its progress object), a reader past it waits for its bytes, and
// opens meanwhile share that fetch; such a file is read past the kernel's
// pages (direct I/O), as its final size is not known yet. A file keeps the
// contents it was opened with until it is closed. Nothing is listed or
// fetched before a program asks for it.
//
// Every call into the extension has a time limit: a listing page, an item or
// a write answer that does not arrive in time, or a fetch that takes longer
// than its limit, fails with ETIMEDOUT, as does a transfer the extension
// gave up for want of an answer (a stalled download); a request whose context ends stops
// waiting (EINTR). Requests for the same folder, item or contents share one
// call into the extension, and a folder's failed listing answers the
// requests of the next `failure_ttl` too, so a request for a known name
// (which the kernel looks up twice when the first fails) waits once.
// Errors become errnos (ErrnoOf): ENOENT for no such item, EROFS for the
// read-only answer, ETIMEDOUT for a transfer without an answer in time, the
// errno an error carries (EHOSTDOWN: an rclone drive's daemon is not
// running), EIO for other failures of the extension; failures are logged,
// one line each, but for EHOSTDOWN, whose change of state the extension logs once.
//
// Writes of every kind are handed to the extension's write entries, whose
// read-only answer becomes EROFS; the answer's text is logged.
//
// Thread-safe: the kernel's requests arrive on many threads at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "fileprovider/enumeration.h"
#include "fileprovider/system.h"
#include "locations/contents.h"
#include "locations/extension_port.h"

namespace velmora::locations {

using Ino = uint64_t;
inline constexpr Ino kRootIno = 1;

struct Timeouts {
  Duration page = std::chrono::seconds(60);   // one page of a folder's listing
  Duration item = std::chrono::seconds(60);   // one item's metadata, a change query
  Duration fetch = std::chrono::minutes(10);  // one file's contents
  Duration write = std::chrono::seconds(10);  // the answer to a write
};

struct PresenterOptions {
  std::string name;  // the Location's name, in log lines
  Timeouts timeouts;
  Duration listing_ttl = std::chrono::seconds(10);  // a listing answers look-ups this long
  Duration fresh = std::chrono::seconds(2);         // an item seen this recently is not asked for at open
  // A folder whose listing failed answers with that failure this long: the
  // kernel repeats a failed look-up at once, which must not wait again.
  Duration failure_ttl = std::chrono::seconds(1);
  int64_t cache_bytes = int64_t{4} << 30;           // fetched contents kept while no file holds them
  // A folder's listing that goes past these fails (EIO): a server that never ends it.
  int max_pages = fileprovider::kMaxListingPages;
  size_t max_items = fileprovider::kMaxListingItems;
  size_t max_listing_bytes = fileprovider::kMaxListingBytes;
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  fileprovider::SystemLog log;
};

// An item as the kernel sees it: its inode and attributes.
struct Entry {
  Ino ino = 0;
  struct stat attr {};
};

// One item of a folder's listing under the name it is shown by.
struct Child {
  std::string name;
  ItemPtr item;
};
using Listing = std::shared_ptr<const std::vector<Child>>;

// A file opened by a program.
struct OpenFile {
  std::shared_ptr<Contents> contents;  // whole, or followed while the fetch writes it
  bool keep_cache = false;  // the kernel may keep the pages it holds of the file
  bool direct_io = false;   // reads must bypass the kernel's pages (it holds another size)
};

// What the kernel must forget after a refresh: the attributes and pages of
// inodes, and names in folders.
struct Invalidation {
  std::vector<Ino> inodes;
  std::vector<std::pair<Ino, std::string>> names;
};

// The errno a request answers for an error of the presenter or the extension.
int ErrnoOf(const Error& err);

class Presenter : public std::enable_shared_from_this<Presenter> {
 public:
  static std::shared_ptr<Presenter> Make(std::shared_ptr<ExtensionPort> ext, PresenterOptions opts);
  ~Presenter();  // drops the fetched contents no open file holds
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  // LOOKUP: the child `name` of folder `parent`; its lookup count goes up by one.
  Result<Entry> Lookup(const Context& ctx, Ino parent, const std::string& name);
  // FORGET: the kernel drops `n` lookups of `ino`.
  void Forget(Ino ino, uint64_t n);
  // GETATTR, from what the extension last said of the item.
  Result<struct stat> GetAttr(Ino ino);
  // OPENDIR: the folder listed now, every page.
  Result<Listing> List(const Context& ctx, Ino dir);
  // A listed child handed to the kernel with its attributes (READDIRPLUS):
  // its lookup count goes up by one.
  Entry Remember(Ino parent, const Child& child);
  // The inode number a plain listing shows for a child.
  Ino InoOf(const Child& child);
  // OPEN: the contents of the file, fetched when the version is new. An
  // open for writing or truncating is refused through the extension.
  Result<OpenFile> Open(const Context& ctx, Ino ino, int flags);
  // ACCESS: writing is refused (EROFS), running a file too (EACCES), reading allowed.
  Error Access(Ino ino, int mask);

  // Writes, each handed to the extension's write entry and refused.
  Error RefuseCreate(const Context& ctx, Ino parent, const std::string& name, bool folder);
  Error RefuseModify(const Context& ctx, Ino ino);
  Error RefuseDelete(const Context& ctx, Ino parent, const std::string& name);

  // Forgets every listing and when each item was seen, so the next requests
  // ask the extension again; takes the drive's current sync anchor. Gives
  // what the kernel must forget.
  Invalidation Refresh();
  // Asks the root's enumerator for changes since the anchor held; when the
  // anchor has expired (the drive's source changed), refreshes. True when it did.
  Result<bool> CheckChanges(const Context& ctx, Invalidation* inv);

  // For tests: inodes known, fetched contents kept, requests waiting for the extension now.
  size_t InodeCount();
  size_t ContentsCount();
  int Waiting();

 private:
  template <class T>
  class Flight;
  struct Node {
    ItemIdentifier id;
    ItemPtr item;  // null for the root
    Ino parent = 0;
    std::string name;
    Clock::time_point seen{};  // when the extension last described the item
    uint64_t nlookup = 0;
    int64_t kernel_size = -1;   // the size last given to the kernel
    bool kernel_pages = false;  // the kernel may hold pages of kernel_version
    std::string kernel_version;
  };
  struct Folder {
    Listing listing;
    std::unordered_map<std::string, size_t> by_name;
    Clock::time_point at;
  };
  struct Cached {
    std::shared_ptr<Contents> contents;
    Clock::time_point used;
  };
  struct ListRun;
  class PageObserver;
  struct FetchRun;

  Presenter(std::shared_ptr<ExtensionPort> ext, PresenterOptions opts);

  struct stat StatOf(Ino ino, const ItemPtr& item) const;
  // The node's id and item; ESTALE when the kernel's inode is unknown.
  Result<Node> NodeOf(Ino ino);
  std::string PathOf(Ino ino, const std::string& name = {});
  Result<Listing> ListFolder(const Context& ctx, Ino dir, const ItemIdentifier& id, bool fresh);
  void StartList(const ItemIdentifier& id, const std::string& path, const std::shared_ptr<Flight<Listing>>& flight);
  void NextPage(const std::shared_ptr<ListRun>& run, const fileprovider::Page& page);
  Listing Install(const ItemIdentifier& id, const std::string& path, std::vector<ItemPtr> items);
  Result<ItemPtr> ItemOf(const Context& ctx, const ItemIdentifier& id);
  // The contents of `id` from the fetch under way, or a new one: followed
  // from its first bytes on, or whole when it answers first.
  Result<std::shared_ptr<Contents>> Fetch(const Context& ctx, const ItemIdentifier& id, const ItemPtr& item);
  void StartFetch(const ItemIdentifier& id, const ItemPtr& item, const std::shared_ptr<FetchRun>& run);
  // The fetch has answered: its contents kept (whole) and the run ended.
  void Answered(const ItemIdentifier& id, const std::shared_ptr<FetchRun>& run, const std::shared_ptr<Contents>& c,
                const ItemPtr& item);
  // Under mu_.
  void Keep(const ItemIdentifier& id, const std::shared_ptr<Contents>& c, const ItemPtr& item,
            std::vector<std::shared_ptr<Contents>>* dropped);
  // Updates what is known of the item `id` from the extension's answer.
  void Seen(const ItemPtr& item);
  // Waits for the flight's answer, counted in waiting_.
  template <class T>
  Result<T> Await(const Context& ctx, Flight<T>& flight);
  Error WriteAnswer(const Context& ctx, const std::string& what, const std::string& path,
                    const std::function<ProgressPtr(Completion<Error>)>& start);

  std::shared_ptr<ExtensionPort> ext_;
  PresenterOptions opts_;
  const SysTime started_;

  std::mutex mu_;
  std::unordered_map<Ino, Node> nodes_;
  std::unordered_map<ItemIdentifier, Ino> by_id_;
  Ino next_ = kRootIno + 1;
  std::unordered_map<ItemIdentifier, Folder> folders_;
  std::unordered_map<ItemIdentifier, std::pair<Error, Clock::time_point>> failed_lists_;
  // The names each folder's last listing left out (and logged).
  std::unordered_map<ItemIdentifier, std::set<std::string>> left_out_;
  std::map<ItemIdentifier, Cached> contents_;
  std::unordered_map<ItemIdentifier, std::shared_ptr<Flight<Listing>>> listing_flights_;
  std::unordered_map<ItemIdentifier, std::shared_ptr<Flight<ItemPtr>>> item_flights_;
  std::unordered_map<ItemIdentifier, std::shared_ptr<FetchRun>> fetch_runs_;
  fileprovider::SyncAnchor anchor_;
  std::atomic<int> waiting_{0};
};

}  // namespace velmora::locations
