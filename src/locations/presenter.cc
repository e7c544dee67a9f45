/*
 * Serves one Location to the kernel by inode number, read-only, from an extension's answers.
 * Lookup and List go through ListFolder, where requests for one folder share a Flight; the pages
 * arrive in PageObserver and Install stores the finished listing. Inodes live in nodes_ and by_id_
 * from Remember until Forget takes back the last look-up. Writes are passed to the extension and
 * end in an error, and Refresh drops the kept listings after a change. mu_ guards the shared maps
 * and is not held while a request waits or the extension is called.
 */
#include "locations/presenter.h"

#include "presenter_internal.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fileprovider/errors.h"
#include "fileprovider/identifiers.h"
#include "fileprovider/template_item.h"
#include "graph/client.h"

namespace velmora::locations {

using fileprovider::kRootContainer;

namespace {

constexpr blksize_t kBlockSize = 128 * 1024;
constexpr size_t kNameMax = 255;  // the longest name the kernel passes (NAME_MAX)
// A listing of more items than this gives its memory back to the system when it goes.
constexpr size_t kTrimItems = 10000;

bool IsASCII(std::string_view s) {
  // Where char is signed, the bytes of é are negative and would pass as below 0x80 without the
  // cast.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Why `name` cannot be shown as one entry of a folder, or nullptr when it can.
const char* Unshowable(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return "not a usable file name";
  if (!utf8::IsValid(name)) return "not valid UTF-8";
  // Bytes count, not letters: 128 letters of two bytes each make 256 and are refused.
  if (name.size() > kNameMax) return "longer than 255 bytes";
  return nullptr;
}

}  // namespace

// Gives 0 only for no error. The provider codes named here win over an errno the error also
// carries, and a failure with neither becomes EIO, so it cannot pass for success.
int ErrnoOf(const Error& err) {
  if (!err) return 0;
  if (const auto* info = As<fileprovider::ErrorInfo>(err)) {
    if (info->domain == fileprovider::kFileProviderErrorDomain && info->code == fileprovider::kNoSuchItem)
      return ENOENT;
    if (info->domain == fileprovider::kCocoaErrorDomain && info->code == fileprovider::kFileWriteNoPermission)
      return EROFS;
    // A transfer that got no answer in time, such as a stalled download.
    if (info->domain == fileprovider::kURLErrorDomain && info->code == fileprovider::kURLTimedOut) return ETIMEDOUT;
    // A failure the extension knows the errno of, such as its rclone daemon
    // being gone (EHOSTDOWN).
    if (int code = err.Errno(); code > 0) return code;
    return EIO;
  }
  int code = err.Errno();
  return code > 0 ? code : EIO;
}

// A folder being listed page by page, driven by the extension's answers.
struct Presenter::ListRun {
  // Weak, so a listing under way does not keep the presenter alive.
  std::weak_ptr<Presenter> presenter;
  ItemIdentifier id;
  std::string path;  // the folder, in log lines
  std::shared_ptr<Flight<Listing>> flight;
  std::shared_ptr<fileprovider::Enumerator> enumerator;
  Duration page_limit;
  int max_pages = 0;
  size_t max_items = 0, max_bytes = 0;
  // Guards the items collected and the page counts; the presenter's own maps have another lock.
  std::mutex mu;
  std::vector<ItemPtr> items;
  size_t bytes = 0;  // the text the items hold
  Error too_large;   // set once the listing went past a limit; its items are dropped
  // The pages followed so far, by a hash of their cursor (not the cursor
  // itself, which the server chooses the length of), with their number.
  std::unordered_map<size_t, int> pages_seen;
  // Starts at 1 because StartList asks for the first page without counting it.
  int pages = 1;
  // The highest count reached: `items` is swapped out or dropped before the destructor looks.
  size_t most_items = 0;

  // A large listing's memory goes back to the system, not only to the heap.
  ~ListRun() {
    if (most_items >= kTrimItems) {
      // Freed first, as malloc_trim can give back only free memory and the members are destroyed
      // after this body.
      items = {};
      ::malloc_trim(0);
    }
  }
};

// Receives the answers for a single page; NextPage makes a new observer for each. Items gather in
// the shared run, and the end of the page either asks for the next one, installs the listing or
// fails the flight.
class Presenter::PageObserver : public fileprovider::EnumerationObserver {
 public:
  explicit PageObserver(std::shared_ptr<ListRun> run) : run_(std::move(run)) {}

  void DidEnumerate(std::vector<ItemPtr> items) override {
    std::lock_guard lk(run_->mu);
    // Past a limit further batches are dropped, so a page that goes on and on takes no more
    // memory.
    if (run_->too_large) return;
    for (auto& i : items) {
      if (!i) continue;
      run_->bytes += fileprovider::ListedBytes(*i);
      run_->items.push_back(std::move(i));
    }
    // Taken before the items are dropped below, so a listing that grew too large still counts as
    // large.
    run_->most_items = std::max(run_->most_items, run_->items.size());
    // Reaching a limit exactly is allowed. The error is only noted here; the flight fails when the
    // page finishes.
    if (run_->items.size() > run_->max_items)
      run_->too_large = PosixError(EIO, fmt::format("the listing does not end: more than {} items", run_->max_items));
    else if (run_->bytes > run_->max_bytes)
      run_->too_large =
          PosixError(EIO, fmt::format("the listing does not end: its items hold more than {} bytes", run_->max_bytes));
    if (run_->too_large) run_->items = {};
  }
  void FinishEnumerating(std::optional<fileprovider::Page> next) override {
    // A page is finished once: a second call, with or without an error, does nothing.
    if (finished_.exchange(true)) return;
    auto self = run_->presenter.lock();
    // Nobody waits for the listing any more: it stops here.
    if (!self || run_->flight->Finished()) return End();
    Error stop;
    {
      std::lock_guard lk(run_->mu);
      stop = run_->too_large;
      if (!stop && next) {
        // The number of the page about to be requested. If the cursors A, B and A arrive, A is
        // entered as page 2 and B as page 3, and the second A is reported as "page 4 is page 2
        // again".
        const int page = ++run_->pages;
        auto [seen, added] = run_->pages_seen.emplace(std::hash<std::string>{}(*next), page);
        if (!added)
          stop = PosixError(EIO, fmt::format("the listing does not end: page {} is page {} again", page, seen->second));
        else if (page > run_->max_pages)
          stop = PosixError(EIO, fmt::format("the listing does not end: more than {} pages", run_->max_pages));
      }
    }
    if (stop) {
      run_->flight->Finish(stop);
      return End();
    }
    if (next) {
      // The time limit goes by the page, so a long listing that keeps answering does not run out
      // of time.
      run_->flight->Extend(run_->page_limit);
      self->NextPage(run_, *next);
      return;
    }
    std::vector<ItemPtr> items;
    {
      std::lock_guard lk(run_->mu);
      // Taken out under the run's lock, which is released before Install takes the presenter's.
      items.swap(run_->items);
    }
    // Install runs before the flight finishes, so the listing is already in folders_ when the
    // waiting requests wake.
    run_->flight->Finish(self->Install(run_->id, run_->path, std::move(items)));
    End();
  }
  void FinishEnumeratingWithError(Error err) override {
    if (finished_.exchange(true)) return;
    // A failure reported without an error still ends as one.
    run_->flight->Finish(err ? err : PosixError(EIO, "the listing failed"));
    End();
  }

 private:
  // For a listing that is over, however it ended. Between pages the enumerator must stay valid, as
  // the next page uses it too.
  void End() { run_->enumerator->Invalidate(); }
  std::shared_ptr<ListRun> run_;
  std::atomic<bool> finished_{false};
};

// StartList and ItemOf call weak_from_this, which needs the presenter to be owned by a shared_ptr.
std::shared_ptr<Presenter> Presenter::Make(std::shared_ptr<ExtensionPort> ext, PresenterOptions opts) {
  return std::shared_ptr<Presenter>(new Presenter(std::move(ext), std::move(opts)));
}

Presenter::Presenter(std::shared_ptr<ExtensionPort> ext, PresenterOptions opts)
    : ext_(std::move(ext)),
      opts_(std::move(opts)),
      started_(std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now())) {
  // The root has no item, and the methods below take a null item for a folder. Forget passes over
  // the root, so this node stays as long as the presenter.
  nodes_[kRootIno] = Node{kRootContainer, nullptr, 0, {}, {}, 1};
  by_id_[kRootContainer] = kRootIno;
  // The starting point of the first change query.
  anchor_ = ext_->CurrentAnchor();
}

Presenter::~Presenter() = default;

// Builds read-only attributes from the item. A missing or negative size counts as 0, and a missing
// date becomes the time the presenter was made, which stays the same from call to call.
struct stat Presenter::StatOf(Ino ino, const ItemPtr& item) const {
  struct stat st {};
  st.st_ino = ino;
  st.st_uid = opts_.uid;
  st.st_gid = opts_.gid;
  st.st_blksize = kBlockSize;
  SysTime mtime = started_;
  if (!item || item->IsFolder()) {
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0444;
    st.st_nlink = 1;
    st.st_size = std::max<int64_t>(0, item->DocumentSize().value_or(0));
    // Rounded up to units of 512 bytes: a size of 512 gives 1 and 513 gives 2.
    st.st_blocks = (st.st_size + 511) / 512;
  }
  if (item && item->ContentModificationDate()) mtime = *item->ContentModificationDate();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // Division cuts toward zero, so a time before 1970 leaves a negative rest: -1.5 s gives -1 and
  // -500000000, which becomes -2 and 500000000.
  if (ts.tv_nsec < 0) {
    ts.tv_sec--;
    ts.tv_nsec += 1000000000;
  }
  st.st_mtim = st.st_ctim = st.st_atim = ts;
  return st;
}

// Returns a copy, so the caller can go on without the lock even if the node is forgotten
// meanwhile.
Result<Presenter::Node> Presenter::NodeOf(Ino ino) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return PosixError(ESTALE, fmt::format("inode {} is not known", ino));
  return it->second;
}

// Makes a path for log lines by walking up the parents and joining the names in reverse. It takes
// mu_ itself, so call it without the lock. A forgotten parent cuts the path short.
std::string Presenter::PathOf(Ino ino, const std::string& name) {
  std::vector<std::string> parts;
  if (!name.empty()) parts.push_back(name);
  {
    std::lock_guard lk(mu_);
    // Parents change as items are looked up elsewhere; the bound ends the walk even if they came
    // to form a loop.
    for (int depth = 0; ino != kRootIno && depth < 256; depth++) {
      auto it = nodes_.find(ino);
      if (it == nodes_.end()) break;
      parts.push_back(it->second.name);
      ino = it->second.parent;
    }
  }
  std::string path = opts_.name;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += "/" + *it;
  return path;
}

// The caller holds mu_. Only an item that already has an inode is updated; Remember gives out the
// numbers.
void Presenter::Seen(const ItemPtr& item) {
  auto it = by_id_.find(item->Identifier());
  if (it == by_id_.end()) return;
  Node& n = nodes_[it->second];
  n.item = item;
  n.seen = Clock::now();
}

// Turns the collected items into the folder's listing and brings the nodes already known up to
// date. Names that cannot be shown are left out, and of two items with one name the first is kept.
// The listing is built before the lock is taken.
Listing Presenter::Install(const ItemIdentifier& id, const std::string& path, std::vector<ItemPtr> items) {
  auto children = std::make_shared<std::vector<Child>>();
  Folder folder;
  std::set<std::string> skipped;
  std::vector<std::pair<std::string, const char*>> why;  // in listing order
  children->reserve(items.size());
  for (auto& item : items) {
    std::string name = item->Filename();
    const char* reason = Unshowable(name);
    if (!reason && folder.by_name.count(name)) reason = "a second item of that name";
    if (reason) {
      if (skipped.insert(name).second) why.emplace_back(name, reason);
      continue;
    }
    // The current size is the index the child gets on the next line, which also moves `name` away,
    // so the order matters.
    folder.by_name.emplace(name, children->size());
    children->push_back(Child{std::move(name), std::move(item)});
  }
  folder.listing = children;
  folder.at = Clock::now();
  std::set<std::string> logged;
  {
    std::lock_guard lk(mu_);
    for (const Child& c : *children) Seen(c.item);
    folders_[id] = std::move(folder);
    // A name is logged when a listing leaves it out and the folder's last one did not.
    auto it = left_out_.find(id);
    // Moves the old names out before the new set replaces them. If the last listing left out a and
    // this one leaves out a and b, only b is logged.
    if (it != left_out_.end()) logged.swap(it->second);
    if (skipped.empty()) left_out_.erase(id);
    else left_out_[id] = skipped;
  }
  for (const auto& [name, reason] : why)
    if (!logged.count(name)) opts_.log.Error(fmt::format("list {}: left out {}: {}", path, Quote(name), reason));
  return children;
}

void Presenter::NextPage(const std::shared_ptr<ListRun>& run, const fileprovider::Page& page) {
  run->enumerator->EnumerateItems(std::make_shared<PageObserver>(run), page);
}

// Each way out must finish the flight, or its requests wait until their time is up: here when
// there is no enumerator, otherwise in the page observer.
void Presenter::StartList(const ItemIdentifier& id, const std::string& path,
                          const std::shared_ptr<Flight<Listing>>& flight) {
  auto en = ext_->EnumeratorFor(id);
  if (!en) {
    flight->Finish(en.error());
    return;
  }
  auto run = std::make_shared<ListRun>();
  run->presenter = weak_from_this();
  run->id = id;
  run->path = path;
  run->flight = flight;
  run->enumerator = std::shared_ptr<fileprovider::Enumerator>(std::move(*en));
  run->page_limit = opts_.timeouts.page;
  run->max_pages = opts_.max_pages;
  run->max_items = opts_.max_items;
  run->max_bytes = opts_.max_listing_bytes;
  NextPage(run, fileprovider::kInitialPageSortedByName);
}

// Answers from the kept listing when it is young enough and `fresh` is false; otherwise it joins
// the listing under way or starts one. A recent failure is returned to fresh requests as well.
Result<Listing> Presenter::ListFolder(const Context& ctx, Ino dir, const ItemIdentifier& id, bool fresh) {
  std::shared_ptr<Flight<Listing>> flight;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (!fresh) {
      auto f = folders_.find(id);
      if (f != folders_.end() && Clock::now() - f->second.at < opts_.listing_ttl) return f->second.listing;
    }
    // The kernel asks again at once when a look-up fails: that request gets the same answer.
    auto failed = failed_lists_.find(id);
    if (failed != failed_lists_.end()) {
      if (Clock::now() - failed->second.second < opts_.failure_ttl) return failed->second.first;
      failed_lists_.erase(failed);
    }
    auto& slot = listing_flights_[id];
    // A finished flight may still be in its slot; its answer belongs to earlier requests, so a new
    // one takes its place.
    if (!slot || slot->Finished()) {
      slot = std::make_shared<Flight<Listing>>("list", opts_.timeouts.page);
      start = true;
    }
    flight = slot;
    // Join and Leave both happen under mu_, so the last request to leave cannot end a flight that
    // another has just taken up.
    flight->Join();
  }
  // Called without the lock: an answer that comes during this call reaches Install, which takes
  // mu_.
  if (start) StartList(id, PathOf(dir), flight);
  auto got = Await(ctx, *flight);
  {
    std::lock_guard lk(mu_);
    // The last request waiting has gone: the listing stops at its next page.
    if (flight->Leave() && !flight->Finished())
      flight->Finish(PosixError(EINTR, "list: no request waits for the listing any more"));
    auto it = listing_flights_.find(id);
    // A later request may have put its own flight into the slot, and that one must stay.
    if (it != listing_flights_.end() && it->second == flight && flight->Finished()) listing_flights_.erase(it);
  }
  // An interruption concerns the request, not the folder, so it is not kept as the folder's
  // failure.
  if (!got && ErrnoOf(got.error()) != EINTR) {
    {
      std::lock_guard lk(mu_);
      failed_lists_[id] = {got.error(), Clock::now()};
    }
    // Only the request that started the listing logs, which gives one line however many were
    // waiting.
    if (start && Logged(ErrnoOf(got.error()))) opts_.log.Error(fmt::format("list {}: {}", PathOf(dir), got.error().message()));
  }
  return got;
}

Result<Entry> Presenter::Lookup(const Context& ctx, Ino parent, const std::string& name) {
  auto node = NodeOf(parent);
  if (!node) return node.error();
  if (node->item && !node->item->IsFolder()) return PosixError(ENOTDIR, "not a folder");
  auto listing = ListFolder(ctx, parent, node->id, false);
  if (!listing) return listing.error();
  // The whole listing is searched for the exact spelling first, so that item wins over one equal
  // only after normalization.
  for (const Child& c : **listing) {
    if (c.name == name) return Remember(parent, c);
  }
  // A name is found in either normalization form (é as one letter or as e
  // and an accent): programs type the one, the server may keep the other.
  const std::string nfc = graph::NFC(name);
  const bool ascii = IsASCII(name);
  for (const Child& c : **listing) {
    // Normalization leaves ASCII names as they are, and the exact comparison has already failed
    // for these two.
    if (ascii && IsASCII(c.name)) continue;
    if (graph::NFC(c.name) == nfc) return Remember(parent, c);
  }
  return PosixError(ENOENT, fmt::format("no {} in the folder", Quote(name)));
}

// Gives the item an inode and counts one look-up, which the kernel gives back through Forget. Call
// it once for each entry returned, or the count no longer matches the kernel's.
Entry Presenter::Remember(Ino parent, const Child& child) {
  std::lock_guard lk(mu_);
  const ItemIdentifier id = child.item->Identifier();
  // A known item keeps its number; next_ moves on only when its value was used.
  auto [it, added] = by_id_.try_emplace(id, next_);
  if (added) next_++;
  Node& n = nodes_[it->second];
  if (added) {  // a known item is kept as the newest answer described it
    n.id = id;
    n.item = child.item;
    n.seen = Clock::now();
  }
  // Follows the latest look-up, so an item renamed or moved keeps its inode under the new name.
  n.parent = parent;
  n.name = child.name;
  n.nlookup++;
  Entry e{it->second, StatOf(it->second, n.item)};
  n.kernel_size = e.attr.st_size;
  return e;
}

// Numbers a listed item without adding a node or counting a look-up. The hash of the identifier
// gives an unknown item the same number at each call.
Ino Presenter::InoOf(const Child& child) {
  std::lock_guard lk(mu_);
  auto it = by_id_.find(child.item->Identifier());
  if (it != by_id_.end()) return it->second;
  // Not an inode of the kernel's: a number that ours never reach.
  return (std::hash<std::string>{}(child.item->Identifier()) | (uint64_t{1} << 63));
}

void Presenter::Forget(Ino ino, uint64_t n) {
  if (ino == kRootIno) return;
  std::lock_guard lk(mu_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return;
  // Holds the count at zero, as the unsigned subtraction would wrap: with 3 held, giving back 2
  // leaves 1, and giving back 5 leaves 0.
  it->second.nlookup = n >= it->second.nlookup ? 0 : it->second.nlookup - n;
  if (it->second.nlookup > 0) return;
  auto id = by_id_.find(it->second.id);
  if (id != by_id_.end() && id->second == ino) by_id_.erase(id);
  nodes_.erase(it);
}

// Answers from the item held, without asking the extension.
Result<struct stat> Presenter::GetAttr(Ino ino) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return PosixError(ESTALE, fmt::format("inode {} is not known", ino));
  struct stat st = StatOf(ino, it->second.item);
  it->second.kernel_size = st.st_size;
  return st;
}

Result<Listing> Presenter::List(const Context& ctx, Ino dir) {
  auto node = NodeOf(dir);
  if (!node) return node.error();
  if (node->item && !node->item->IsFolder()) return PosixError(ENOTDIR, "not a folder");
  // Passes `fresh`, so an older listing is not reused; the new one then serves the look-ups that
  // follow.
  return ListFolder(ctx, dir, node->id, true);
}

// Asks the extension for one item; requests for the same id share the answer. Unlike a listing,
// the requests are not counted, so the call goes on when they have gone.
Result<ItemPtr> Presenter::ItemOf(const Context& ctx, const ItemIdentifier& id) {
  std::shared_ptr<Flight<ItemPtr>> flight;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    auto& slot = item_flights_[id];
    if (!slot || slot->Finished()) {
      slot = std::make_shared<Flight<ItemPtr>>("item", opts_.timeouts.item);
      start = true;
    }
    flight = slot;
  }
  if (start) {
    std::weak_ptr<Presenter> weak = weak_from_this();
    // Holds the flight and only a weak presenter, so an answer may come after the presenter has
    // gone.
    ext_->ItemFor(id, Completion<fileprovider::ItemAnswer>([weak, flight](fileprovider::ItemAnswer a) {
      if (a.error || !a.item) {
        // An answer with neither an item nor an error counts as an item that does not exist.
        flight->Finish(a.error ? a.error : fileprovider::NoSuchItem());
        return;
      }
      if (auto self = weak.lock()) {
        std::lock_guard lk(self->mu_);
        self->Seen(a.item);
      }
      flight->Finish(a.item);
    }));
  }
  auto got = Await(ctx, *flight);
  std::lock_guard lk(mu_);
  auto it = item_flights_.find(id);
  if (it != item_flights_.end() && it->second == flight && flight->Finished()) item_flights_.erase(it);
  return got;
}

// Writing is refused first, for folders too. Execute means search on a folder and is allowed
// there; on a file it is refused. Reading passes for any known inode.
Error Presenter::Access(Ino ino, int mask) {
  auto node = NodeOf(ino);
  if (!node) return node.error();
  if (mask & W_OK) return PosixError(EROFS, "read-only");
  if ((mask & X_OK) && node->item && !node->item->IsFolder()) return PosixError(EACCES, "not a program");
  return {};
}

// Hands a write to the extension, waits for the answer and returns an error in every case. `start`
// is called within this method, so the callers' lambdas may hold their locals by reference; the
// completion can come later and holds the flight by value.
Error Presenter::WriteAnswer(const Context& ctx, const std::string& what, const std::string& path,
                             const std::function<ProgressPtr(Completion<Error>)>& start) {
  auto flight = std::make_shared<Flight<bool>>(what, opts_.timeouts.write);
  start(Completion<Error>([flight](Error e) {
    if (e) flight->Finish(e);
    else flight->Finish(true);
  }));
  auto got = Await(ctx, *flight);
  // The extension never writes: whatever it answered, nothing was written.
  Error err = got ? PosixError(EROFS, "the extension accepted a write the folder cannot make") : got.error();
  opts_.log.Error(fmt::format("{} {}: {}", what, path, err.message()));
  return err;
}

Error Presenter::RefuseCreate(const Context& ctx, Ino parent, const std::string& name, bool folder) {
  auto node = NodeOf(parent);
  if (!node) return node.error();
  auto tmpl = std::make_shared<fileprovider::TemplateItem>(node->id, name, folder);
  return WriteAnswer(ctx, "create", PathOf(parent, name), [&](Completion<Error> done) {
    return ext_->CreateItem(tmpl, ~uint64_t{0}, 0, Completion<fileprovider::WriteAnswer>(
                                                        [done](fileprovider::WriteAnswer a) { done(a.error); }));
  });
}

Error Presenter::RefuseModify(const Context& ctx, Ino ino) {
  auto node = NodeOf(ino);
  if (!node) return node.error();
  ItemPtr item = node->item;
  // The root has no item, so a template folder with the Location's name takes its place.
  if (!item) item = std::make_shared<fileprovider::TemplateItem>(kRootContainer, opts_.name, true, kRootContainer);
  return WriteAnswer(ctx, "modify", PathOf(ino), [&](Completion<Error> done) {
    return ext_->ModifyItem(item, ~uint64_t{0}, 0, Completion<fileprovider::WriteAnswer>(
                                                      [done](fileprovider::WriteAnswer a) { done(a.error); }));
  });
}

// The extension deletes by identifier, so the name is looked up first: in the kept listing,
// whatever its age, and only then by listing the folder.
Error Presenter::RefuseDelete(const Context& ctx, Ino parent, const std::string& name) {
  auto node = NodeOf(parent);
  if (!node) return node.error();
  ItemIdentifier id;
  {
    std::lock_guard lk(mu_);
    auto f = folders_.find(node->id);
    if (f != folders_.end()) {
      auto c = f->second.by_name.find(name);
      if (c != f->second.by_name.end()) id = (*f->second.listing)[c->second].item->Identifier();
    }
  }
  if (id.empty()) {
    auto listing = ListFolder(ctx, parent, node->id, false);
    if (!listing) return listing.error();
    for (const Child& c : **listing)
      if (c.name == name) id = c.item->Identifier();
    if (id.empty()) return PosixError(ENOENT, fmt::format("no {} in the folder", Quote(name)));
  }
  return WriteAnswer(ctx, "delete", PathOf(parent, name),
                     [&](Completion<Error> done) { return ext_->DeleteItem(id, 0, std::move(done)); });
}

// Forgets the listings, failures and left-out names, and returns what the kernel may have cached:
// every inode, and the parent and name of each but the root. The nodes stay, since the kernel
// still holds their numbers.
Invalidation Presenter::Refresh() {
  // Read before anything is dropped, so a change that comes later still differs from the anchor
  // held.
  auto anchor = ext_->CurrentAnchor();
  Invalidation inv;
  std::lock_guard lk(mu_);
  anchor_ = std::move(anchor);
  folders_.clear();
  failed_lists_.clear();
  left_out_.clear();
  for (auto& [ino, n] : nodes_) {
    n.seen = Clock::time_point{};
    n.kernel_pages = false;
    inv.inodes.push_back(ino);
    if (ino != kRootIno) inv.names.emplace_back(n.parent, n.name);
  }
  return inv;
}

// Asks what changed since anchor_. Any update or deletion refreshes everything, fills `inv` and
// gives true. With no change, or an error other than an expired anchor, `inv` and the kept
// listings are left as they are.
Result<bool> Presenter::CheckChanges(const Context& ctx, Invalidation* inv) {
  class Observer : public fileprovider::ChangeObserver {
   public:
    explicit Observer(std::shared_ptr<Flight<bool>> f) : f_(std::move(f)) {}
    // Which items changed does not matter, as Refresh drops all listings.
    void DidUpdate(std::vector<ItemPtr>) override { changed_ = true; }
    void DidDelete(std::vector<ItemIdentifier>) override { changed_ = true; }
    void FinishEnumeratingChanges(fileprovider::SyncAnchor, bool) override { f_->Finish(changed_.load()); }
    void FinishEnumeratingWithError(Error err) override { f_->Finish(err); }

   private:
    std::shared_ptr<Flight<bool>> f_;
    std::atomic<bool> changed_{false};
  };
  auto en = ext_->EnumeratorFor(kRootContainer);
  if (!en) return en.error();
  auto flight = std::make_shared<Flight<bool>>("changes", opts_.timeouts.item);
  fileprovider::SyncAnchor from;
  {
    std::lock_guard lk(mu_);
    from = anchor_;
  }
  (*en)->EnumerateChanges(std::make_shared<Observer>(flight), from);
  auto got = Await(ctx, *flight);
  (*en)->Invalidate();
  if (!got) {
    // An expired anchor cannot tell what changed since, so it is treated as a change.
    if (!fileprovider::IsCode(got.error(), fileprovider::kFileProviderErrorDomain, fileprovider::kSyncAnchorExpired))
      return got.error();
  } else if (!*got) {
    return false;
  }
  *inv = Refresh();
  return true;
}


int Presenter::Waiting() { return waiting_.load(); }

// Counts the root too, so the number is 1 before the first look-up.
size_t Presenter::InodeCount() {
  std::lock_guard lk(mu_);
  return nodes_.size();
}

size_t Presenter::ContentsCount() {
  std::lock_guard lk(mu_);
  return contents_.size();
}

}  // namespace velmora::locations
