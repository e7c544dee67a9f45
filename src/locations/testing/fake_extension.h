// An extension for tests of the presentation: a tree in memory, listed in
// pages of `page_size`, contents written into a temporary folder on fetch,
// writes refused read-only. Answers come from tasks of its own pool; calls
// can be held (no answer until released) and are counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extension/item.h"
#include "fileprovider/tasks.h"
#include "locations/extension_port.h"

namespace velmora::locations::testing {

class FakeExtension : public ExtensionPort {
 public:
  // Fetched files go to `dir`.
  explicit FakeExtension(std::string dir);
  ~FakeExtension() override;

  // The tree. Paths are "/"-separated below the root; the identifier of an
  // item is "id:" + its path; parents must exist.
  void AddFolder(const std::string& path);
  void AddFile(const std::string& path, std::string contents, std::string etag = "1");
  // An item whose name is given apart from its path (names a file system cannot show).
  void AddNamed(const std::string& parent, const std::string& id, const std::string& name);
  // A folder whose listing never ends: every page holds `page_size` new
  // files "e<N>" and the cursor of the next one.
  void AddEndless(const std::string& path);
  // Changes a file's contents and etag.
  void Change(const std::string& path, std::string contents, std::string etag);
  void Remove(const std::string& path);
  static std::string IDOf(const std::string& path) { return path.empty() ? std::string() : "id:" + path; }

  int page_size = 2;
  // From Hold to Release, calls are counted but answered only at Release.
  void Hold(bool fetches_only = false);
  void Release();
  void SetAnchor(std::string a);

  // Waits until no answer is being given.
  void WaitIdle() { tasks_->WaitIdle(std::chrono::seconds(30)); }
  // Calls made so far.
  int Pages() const { return pages_; }
  int Items() const { return items_; }
  int Fetches() const { return fetches_; }
  int Writes() const { return writes_; }
  std::vector<std::string> FetchedIDs() const;

  Result<std::unique_ptr<fileprovider::Enumerator>> EnumeratorFor(const ItemIdentifier& container) override;
  ProgressPtr ItemFor(const ItemIdentifier& id, Completion<fileprovider::ItemAnswer> done) override;
  ProgressPtr FetchContents(const ItemIdentifier& id, const std::optional<fileprovider::ItemVersion>& version,
                            Completion<fileprovider::ContentsAnswer> done) override;
  ProgressPtr CreateItem(const ItemPtr& item_template, uint64_t fields, uint32_t options,
                         Completion<fileprovider::WriteAnswer> done) override;
  ProgressPtr ModifyItem(const ItemPtr& item, uint64_t changed_fields, uint32_t options,
                         Completion<fileprovider::WriteAnswer> done) override;
  ProgressPtr DeleteItem(const ItemIdentifier& id, uint32_t options, Completion<Error> done) override;
  fileprovider::SyncAnchor CurrentAnchor() override;

 private:
  class Folder;
  struct Node {
    std::string id, parent, name;
    bool folder = false;
    std::string contents, etag;
    bool endless = false;
  };
  ItemPtr ItemOf(const Node& n) const;
  // Runs `f` on a task unless calls are held (then it never runs).
  void Answer(std::function<void()> f, bool fetch = false);
  std::vector<ItemPtr> Children(const std::string& id, size_t from, size_t* total);

  std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;                       // by id ("" the root)
  std::map<std::string, std::vector<std::string>> children_;  // folder id -> child ids in order
  std::string anchor_ = "anchor-1";
  std::atomic<int> pages_{0}, items_{0}, fetches_{0}, writes_{0}, seq_{0};
  std::vector<std::string> fetched_;
  bool hold_ = false, hold_fetches_ = false;
  std::vector<std::function<void()>> held_;
  std::shared_ptr<fileprovider::TaskPool> tasks_ = std::make_shared<fileprovider::TaskPool>();
};

}  // namespace velmora::locations::testing
