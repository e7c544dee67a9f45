/*
 * Answers the extension's calls from a tree held in maps, for tests that delay, count or change
 * what the extension says. Listings, items and contents pass through Answer, which runs them on
 * the task pool or keeps them until Release; changes, anchors and writes are answered within the
 * call. Counters go up when a call arrives, not when it is answered. mu_ guards the tree, the
 * anchor and the held answers.
 */
#include "locations/testing/fake_extension.h"

#include "base/files.h"
#include "extension/extension.h"
#include "fileprovider/errors.h"
#include "fileprovider/identifiers.h"

namespace velmora::locations::testing {

using fileprovider::kRootContainer;

namespace {
// The maps keep the root under "", while callers name it kRootContainer; ItemOf translates the
// other way for an item's parent.
std::string RootToEmpty(const std::string& id) { return id == kRootContainer ? std::string() : id; }
}  // namespace

// A listing answer may run after this enumerator is gone, so the task copies the id and the plain
// pointer to the extension, whose destructor waits for the tasks.
class FakeExtension::Folder : public fileprovider::Enumerator {
 public:
  Folder(FakeExtension* ext, std::string id) : ext_(ext), id_(std::move(id)) {}
  void Invalidate() override {}
  // The cursor is the index of the next child in decimal. For four children in pages of two, the
  // page from 0 gives cursor "2"; the page from 2 reaches 4, which equals the total, and ends with
  // no cursor.
  void EnumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer, fileprovider::Page page) override {
    ext_->pages_++;
    size_t from = fileprovider::IsInitialPage(page) ? 0 : std::stoul(page);
    ext_->Answer([ext = ext_, id = id_, from, observer] {
      size_t total = 0;
      auto items = ext->Children(id, from, &total);
      if (total == SIZE_MAX) return observer->FinishEnumeratingWithError(fileprovider::NoSuchItem());
      // Taken before the items are moved to the observer; afterwards their size could no longer be
      // relied on.
      size_t next = from + items.size();
      observer->DidEnumerate(std::move(items));
      if (next < total) observer->FinishEnumerating(std::to_string(next));
      else observer->FinishEnumerating(std::nullopt);
    });
  }
  void EnumerateChanges(std::shared_ptr<fileprovider::ChangeObserver> observer,
                        fileprovider::SyncAnchor from) override {
    if (from == ext_->CurrentAnchor()) observer->FinishEnumeratingChanges(from, false);
    else observer->FinishEnumeratingWithError(fileprovider::SyncAnchorExpired());
  }
  void CurrentSyncAnchor(std::function<void(std::optional<fileprovider::SyncAnchor>)> done) override {
    done(ext_->CurrentAnchor());
  }

 private:
  FakeExtension* ext_;
  std::string id_;
};

FakeExtension::FakeExtension(std::string dir) : dir_(std::move(dir)) {
  nodes_[""] = Node{"", "", "", true, {}, {}};
}

// Held answers are let go first and then waited for: they use this object through a plain pointer.
FakeExtension::~FakeExtension() {
  Release();
  tasks_->WaitIdle(std::chrono::seconds(30));
}

void FakeExtension::AddFolder(const std::string& path) {
  std::lock_guard lk(mu_);
  std::string parent = path.find('/') == std::string::npos ? "" : IDOf(path.substr(0, path.rfind('/')));
  nodes_[IDOf(path)] = Node{IDOf(path), parent, files::Base(path), true, {}, "f"};
  children_[parent].push_back(IDOf(path));
}

void FakeExtension::AddFile(const std::string& path, std::string contents, std::string etag) {
  std::lock_guard lk(mu_);
  std::string parent = path.find('/') == std::string::npos ? "" : IDOf(path.substr(0, path.rfind('/')));
  nodes_[IDOf(path)] = Node{IDOf(path), parent, files::Base(path), false, std::move(contents), std::move(etag)};
  children_[parent].push_back(IDOf(path));
}

// The id is taken as it is, without the "id:" prefix, so two items in one folder may share a name.
void FakeExtension::AddNamed(const std::string& parent, const std::string& id, const std::string& name) {
  std::lock_guard lk(mu_);
  nodes_[id] = Node{id, IDOf(parent), name, false, "x", "1"};
  children_[IDOf(parent)].push_back(id);
}

void FakeExtension::AddEndless(const std::string& path) {
  AddFolder(path);
  // Locked only after AddFolder, which takes the same non-recursive mutex itself.
  std::lock_guard lk(mu_);
  nodes_.at(IDOf(path)).endless = true;
}

void FakeExtension::Change(const std::string& path, std::string contents, std::string etag) {
  std::lock_guard lk(mu_);
  Node& n = nodes_.at(IDOf(path));
  n.contents = std::move(contents);
  n.etag = std::move(etag);
}

void FakeExtension::Remove(const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(IDOf(path));
  if (it == nodes_.end()) return;
  // The child entry goes first: finding it needs the parent and the id kept in the node that the
  // next line erases.
  std::erase(children_[it->second.parent], it->first);
  nodes_.erase(it);
}

void FakeExtension::SetAnchor(std::string a) {
  std::lock_guard lk(mu_);
  anchor_ = std::move(a);
}

std::vector<std::string> FakeExtension::FetchedIDs() const {
  std::lock_guard lk(mu_);
  return fetched_;
}

fileprovider::SyncAnchor FakeExtension::CurrentAnchor() {
  std::lock_guard lk(mu_);
  return anchor_;
}

ItemPtr FakeExtension::ItemOf(const Node& n) const {
  std::optional<int64_t> size;
  if (!n.folder) size = static_cast<int64_t>(n.contents.size());
  std::string parent = n.parent.empty() ? std::string(kRootContainer) : n.parent;
  return std::make_shared<extension::Item>(n.id, parent, n.name, n.folder, size,
                                           SysTime(std::chrono::seconds(1700000000)), n.etag);
}

// Returns one page and sets total, with SIZE_MAX for an id that is no folder. In an endless folder
// the total stays one past the page: from 4 with pages of two gives e4 and e5 and a total of 7, so
// the next cursor, 6, is still below it.
std::vector<ItemPtr> FakeExtension::Children(const std::string& id, size_t from, size_t* total) {
  std::lock_guard lk(mu_);
  std::string key = RootToEmpty(id);
  auto n = nodes_.find(key);
  if (n == nodes_.end() || !n->second.folder) {
    *total = SIZE_MAX;
    return {};
  }
  if (n->second.endless) {
    std::vector<ItemPtr> out;
    for (size_t i = from; i < from + static_cast<size_t>(page_size); i++) {
      const std::string name = "e" + std::to_string(i);
      // Made up for this page and not kept in nodes_, so asking for such a file by its id answers
      // no such item.
      out.push_back(ItemOf(Node{n->first + "/" + name, n->first, name, false, "x", "1"}));
    }
    *total = from + out.size() + 1;  // always one more
    return out;
  }
  const auto& kids = children_[key];
  *total = kids.size();
  std::vector<ItemPtr> out;
  for (size_t i = from; i < kids.size() && out.size() < static_cast<size_t>(page_size); i++)
    out.push_back(ItemOf(nodes_.at(kids[i])));
  return out;
}

void FakeExtension::Answer(std::function<void()> f, bool fetch) {
  {
    std::lock_guard lk(mu_);
    if (hold_ || (fetch && hold_fetches_)) return held_.push_back(std::move(f));
  }
  tasks_->Spawn(std::move(f));
}

void FakeExtension::Hold(bool fetches_only) {
  std::lock_guard lk(mu_);
  if (fetches_only) hold_fetches_ = true;
  else hold_ = true;
}

void FakeExtension::Release() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lk(mu_);
    hold_ = hold_fetches_ = false;
    held.swap(held_);
  }
  for (auto& f : held) tasks_->Spawn(std::move(f));
}

// Does not check the container: an unknown one shows up as an error of its first page.
Result<std::unique_ptr<fileprovider::Enumerator>> FakeExtension::EnumeratorFor(const ItemIdentifier& container) {
  return std::unique_ptr<fileprovider::Enumerator>(new Folder(this, container));
}

ProgressPtr FakeExtension::ItemFor(const ItemIdentifier& id, Completion<fileprovider::ItemAnswer> done) {
  items_++;
  Answer([this, id, done] {
    std::lock_guard lk(mu_);
    auto n = nodes_.find(RootToEmpty(id));
    if (n == nodes_.end()) return done(fileprovider::ItemAnswer{nullptr, fileprovider::NoSuchItem()});
    done(fileprovider::ItemAnswer{ItemOf(n->second), {}});
  });
  return fileprovider::NewProgress(1);
}

ProgressPtr FakeExtension::FetchContents(const ItemIdentifier& id, const std::optional<fileprovider::ItemVersion>&,
                                         Completion<fileprovider::ContentsAnswer> done) {
  fetches_++;
  Answer([this, id, done] {
    // A copy, so the file is written without the lock and a Change in the meantime does not mix
    // two versions.
    Node n;
    {
      std::lock_guard lk(mu_);
      auto it = nodes_.find(id);
      if (it == nodes_.end()) return done(fileprovider::ContentsAnswer{{}, nullptr, fileprovider::NoSuchItem()});
      n = it->second;
      fetched_.push_back(id);
    }
    // A new number for each fetch, so fetching a changed file leaves the older version's file in
    // place.
    std::string path = files::JoinPath(dir_, "fetched-" + std::to_string(++seq_));
    if (auto e = files::WriteFile(path, n.contents, 0600)) return done(fileprovider::ContentsAnswer{{}, nullptr, e});
    done(fileprovider::ContentsAnswer{path, ItemOf(n), {}});
  }, /*fetch=*/true);
  return fileprovider::NewProgress(1);
}

// Answers before it returns, so Hold does not delay a refusal; the tree is left as it was.
ProgressPtr FakeExtension::CreateItem(const ItemPtr&, uint64_t, uint32_t, Completion<fileprovider::WriteAnswer> done) {
  writes_++;
  done(fileprovider::WriteAnswer{nullptr, 0, false, extension::Extension::ReadOnlyError()});
  return fileprovider::NewProgress(1);
}

ProgressPtr FakeExtension::ModifyItem(const ItemPtr&, uint64_t, uint32_t, Completion<fileprovider::WriteAnswer> done) {
  writes_++;
  done(fileprovider::WriteAnswer{nullptr, 0, false, extension::Extension::ReadOnlyError()});
  return fileprovider::NewProgress(1);
}

ProgressPtr FakeExtension::DeleteItem(const ItemIdentifier&, uint32_t, Completion<Error> done) {
  writes_++;
  done(extension::Extension::ReadOnlyError());
  return fileprovider::NewProgress(0);
}

}  // namespace velmora::locations::testing
