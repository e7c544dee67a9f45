/*
 * Plays the system's part towards the File Provider extension: it opens the extension for a
 * registered domain, sends it requests and waits for the answers. Single requests go through
 * Drive, which hands out a Completion and waits on a Waiter. Listings go through Page and Pages,
 * which give an enumerator an observer and follow its cursors. Changes combines a change query, a
 * relisting where needed, and an anchor kept in one file per domain. Host::Open stands in front of
 * each of these, and both the cached extensions and the task pool are shared by all requests of
 * one Host.
 */
#include "providerhost/host.h"

#include <condition_variable>
#include <set>
#include <unordered_map>

#include "base/files.h"
#include "base/text.h"
#include "fileprovider/completion.h"
#include "fileprovider/errors.h"
#include "fileprovider/template_item.h"

namespace velmora::providerhost {

using namespace fileprovider;

namespace {

// Waits for one answer.
template <class Answer>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> answer;

  void Put(Answer a) {
    std::lock_guard lk(mu);
    // Only the first answer is kept. A second one is dropped here, but still shows in the
    // completion count that Drive reports.
    if (!answer) answer = std::move(a);
    cv.notify_all();
  }
  std::optional<Answer> Wait(Duration d) {
    std::unique_lock lk(mu);
    // The predicate covers an answer that arrived before the wait began and wakeups without cause.
    // When the time runs out the result is nullopt.
    cv.wait_for(lk, d, [&] { return answer.has_value(); });
    return answer;
  }
};

// Gives a timeout a domain and a code like the extension's own errors, so callers can report both
// in the same way.
Error TimedOut(std::string_view what) {
  return NewError(kCocoaErrorDomain, kFileReadUnknown, fmt::format("{}: no answer in time", what));
}

// Collects one page.
class PageObserver : public EnumerationObserver {
 public:
  void DidEnumerate(std::vector<ItemPtr> items) override {
    std::lock_guard lk(mu_);
    for (auto& i : items) out_.items.push_back(std::move(i));
  }
  void FinishEnumerating(std::optional<fileprovider::Page> next) override {
    std::lock_guard lk(mu_);
    // The first finish, with or without error, settles the page. Later ones only raise the count,
    // so an enumerator that finishes twice can be seen in `finishes`.
    if (out_.finishes++ == 0) out_.next = std::move(next);
    cv_.notify_all();
  }
  void FinishEnumeratingWithError(Error err) override {
    std::lock_guard lk(mu_);
    if (out_.finishes++ == 0) out_.error = std::move(err);
    cv_.notify_all();
  }
  bool Wait(Duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return out_.finishes > 0; });
  }
  // Returns a copy under the lock, since an enumerator that is late may still call the observer
  // after the wait has given up.
  PageOutcome Take() {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  PageOutcome out_;
};

// Collects the answer of a change query.
class ChangesObserver : public ChangeObserver {
 public:
  void DidUpdate(std::vector<ItemPtr>) override {}
  void DidDelete(std::vector<ItemIdentifier>) override {}
  void FinishEnumeratingChanges(SyncAnchor anchor, bool) override {
    std::lock_guard lk(mu);
    if (finishes++ == 0) anchor = std::move(anchor);
    cv.notify_all();
  }
  void FinishEnumeratingWithError(Error err) override {
    std::lock_guard lk(mu);
    if (finishes++ == 0) error = std::move(err);
    cv.notify_all();
  }
  bool Wait(Duration d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return finishes > 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int finishes = 0;
  std::optional<SyncAnchor> anchor;
  Error error;
};

}  // namespace

Host::Host(HostOptions options) : opts_(std::move(options)) {
  // A pool set in the options is kept; otherwise the host makes its own. From here on `tasks` can
  // be used without a null check.
  if (!opts_.system.tasks) opts_.system.tasks = std::make_shared<TaskPool>();
}

Host::~Host() {
  // Gives running tasks up to 30 seconds to end before the members, the cached extensions among
  // them, are destroyed.
  opts_.system.tasks->WaitIdle(std::chrono::seconds(30));
}

Result<std::vector<DomainRecord>> Host::Domains() { return opts_.registry->List(); }

Error Host::SetEnabled(const std::string& id, bool enabled) { return opts_.registry->SetEnabled(id, enabled); }

Error Host::SetExtensionEnabled(bool enabled) { return opts_.registry->SetExtensionEnabled(enabled); }

Result<std::shared_ptr<extension::Extension>> Host::Open(const std::string& id) {
  // The switches are read from the registry on each call, before the cache is looked at. A
  // Location disabled after its extension was made is therefore refused from the next request on.
  auto on = opts_.registry->ExtensionEnabled();
  if (!on) return on.error();
  if (!*on)
    return NewError(kFileProviderErrorDomain, kProviderNotFound,
                    "the File Provider extension is disabled (enable it with \"VelmoraProvider enable-extension\")");
  auto domains = opts_.registry->List();
  if (!domains) return domains.error();
  const DomainRecord* found = nullptr;
  for (const auto& d : *domains)
    if (d.id == id) found = &d;
  if (!found)
    return NewError(kFileProviderErrorDomain, kDomainNotFound, fmt::format("no File Provider domain {}", Quote(id)));
  if (!found->enabled)
    return NewError(kFileProviderErrorDomain, kDomainDisabled,
                    fmt::format("the Location {} is not enabled (enable it with \"VelmoraProvider enable {}\")",
                                Quote(found->display_name), id));
  // The lock covers the lookup and the making together, so two threads that open the same domain
  // share one extension. operator[] adds an empty pointer for a new id, which the next line fills.
  std::lock_guard lk(mu_);
  auto& ext = extensions_[id];
  if (!ext) ext = extension::Extension::Make(Domain{found->id, found->display_name}, opts_.system, opts_.extension);
  return ext;
}

template <class Answer, class Start>
Result<Outcome<Answer>> Host::Drive(const std::string& id, Start start) {
  auto ext = Open(id);
  if (!ext) return ext.error();
  // Shared with the completion, because an answer may come after the wait below has timed out and
  // this function has returned.
  auto waiter = std::make_shared<Waiter<Answer>>();
  Completion<Answer> done([waiter](Answer a) { waiter->Put(std::move(a)); });
  // Must be taken before `done` is moved away on the next call. It is read only after the tasks
  // are idle: 1 is the normal result, 2 means that the extension answered twice.
  auto calls = done.Counter();
  Outcome<Answer> out;
  out.progress = start(**ext, std::move(done));  // the host keeps no copy: a forgotten answer arrives as ErrLostAnswer
  auto answer = waiter->Wait(opts_.wait);
  // Tasks end after their answer: wait for them so the count of completions is final.
  opts_.system.tasks->WaitIdle(std::chrono::seconds(30));
  out.completions = calls->load();
  out.answer = answer ? std::move(*answer) : AnswerWithError<Answer>(TimedOut("request"));
  return out;
}

Result<PageOutcome> Host::Page(const std::shared_ptr<extension::Extension>& ext, const ItemIdentifier& container,
                               const fileprovider::Page& page) {
  auto en = ext->EnumeratorFor(container);
  // A container that cannot be enumerated is reported as a page with an error, not as a failed
  // Result. Callers then handle it in the same place as an error during the listing.
  if (!en) return PageOutcome{{}, std::nullopt, en.error(), 0};
  auto observer = std::make_shared<PageObserver>();
  (*en)->EnumerateItems(observer, page);
  bool done = observer->Wait(opts_.wait);
  opts_.system.tasks->WaitIdle(std::chrono::seconds(30));
  (*en)->Invalidate();
  PageOutcome out = observer->Take();
  // An answer that comes in while the pool settles does not undo the timeout. Items received by
  // then stay in the page, beside the error.
  if (!done) out.error = TimedOut("enumerate");
  return out;
}

Result<PageOutcome> Host::ListPage(const std::string& id, const ItemIdentifier& container,
                                   const fileprovider::Page& page) {
  auto ext = Open(id);
  if (!ext) return ext.error();
  return Page(*ext, container, page);
}

Error Host::Pages(const std::shared_ptr<extension::Extension>& ext, const ItemIdentifier& container,
                  const std::function<void(PageOutcome&)>& each) {
  // The cursors followed, by a hash of each (the server chooses their
  // length), with the number of the page each one asked for.
  std::unordered_map<size_t, int> seen;
  size_t items = 0;
  fileprovider::Page page = kInitialPageSortedByName;
  // `count` is the number of the page being asked for, starting at 1. Errors found in a page go to
  // `each` with that page and end the loop, while the function itself returns no error for them.
  for (int count = 1;; count++) {
    auto p = Page(ext, container, page);
    if (!p) return p.error();
    items += p->items.size();
    auto endless = [&](const std::string& why) {
      p->error = NewError(kCocoaErrorDomain, kFileReadUnknown, "list: the listing does not end: " + why);
    };
    // The count includes the current page, so a listing of exactly max_items passes and one more
    // item stops it. An error the page already has is not replaced.
    if (!p->error && items > opts_.max_items) endless(fmt::format("more than {} items", opts_.max_items));
    if (!p->error && p->next) {
      // A server that hands back a cursor already followed, or pages without
      // end, would keep the listing going for ever.
      auto [first, added] = seen.emplace(std::hash<std::string>{}(*p->next), count + 1);
      if (!added) endless(fmt::format("page {} is page {} again", count + 1, first->second));
      else if (count >= opts_.max_pages) endless(fmt::format("more than {} pages", opts_.max_pages));
    }
    // Both `last` and the next cursor are taken before the callback runs, because the callback may
    // move the page's contents away, as the one in ListAll does.
    bool last = p->error || !p->next;
    if (!last) page = *p->next;
    each(*p);
    if (last) return {};
  }
}

Error Host::ListEach(const std::string& id, const ItemIdentifier& container,
                     const std::function<void(PageOutcome&)>& each) {
  auto ext = Open(id);
  if (!ext) return ext.error();
  return Pages(*ext, container, each);
}

Result<std::vector<PageOutcome>> Host::ListAll(const std::string& id, const ItemIdentifier& container) {
  std::vector<PageOutcome> pages;
  // A page that failed is the last element and carries its error, so a caller must look there as
  // well as at the Result.
  if (auto e = ListEach(id, container, [&](PageOutcome& p) { pages.push_back(std::move(p)); })) return e;
  return pages;
}

Result<Outcome<ItemAnswer>> Host::Item(const std::string& id, const ItemIdentifier& item) {
  // The lambdas here and in the methods below may capture by reference because Drive calls them
  // before it returns. What the extension keeps for longer must be passed by value or shared.
  return Drive<ItemAnswer>(id, [&](extension::Extension& ext, Completion<ItemAnswer> done) {
    return ext.ItemFor(item, done);
  });
}

Result<Outcome<ContentsAnswer>> Host::Fetch(const std::string& id, const ItemIdentifier& item) {
  return Drive<ContentsAnswer>(id, [&](extension::Extension& ext, Completion<ContentsAnswer> done) {
    return ext.FetchContents(item, std::nullopt, done);
  });
}

Result<Outcome<WriteAnswer>> Host::Import(const std::string& id, const ItemIdentifier& parent,
                                          const std::string& filename, bool folder, uint32_t options) {
  // Held by shared_ptr so that the extension can keep the template after this call, for instance
  // when the answer comes only after the timeout.
  auto tmpl = std::make_shared<TemplateItem>(parent, filename, folder);
  return Drive<WriteAnswer>(id, [&](extension::Extension& ext, Completion<WriteAnswer> done) {
    return ext.CreateItem(tmpl, ~uint64_t{0}, std::nullopt, options, done);
  });
}

Result<Outcome<WriteAnswer>> Host::Modify(const std::string& id, const ItemIdentifier& item, uint32_t options) {
  // Only the identifier is known here, so it also serves as the file name, and the root container
  // stands in as the parent.
  auto known = std::make_shared<TemplateItem>(kRootContainer, item, false, item);
  return Drive<WriteAnswer>(id, [&](extension::Extension& ext, Completion<WriteAnswer> done) {
    return ext.ModifyItem(known, ItemVersion{}, ~uint64_t{0}, std::nullopt, options, done);
  });
}

Result<Outcome<Error>> Host::Delete(const std::string& id, const ItemIdentifier& item) {
  return Drive<Error>(id, [&](extension::Extension& ext, Completion<Error> done) {
    return ext.DeleteItem(item, ItemVersion{}, 0, done);
  });
}

Result<Outcome<Error>> Host::Action(const std::string& id, const std::string& action,
                                   const std::vector<ItemIdentifier>& items) {
  return Drive<Error>(id, [&](extension::Extension& ext, Completion<Error> done) {
    return ext.PerformAction(action, items, done);
  });
}

Result<std::string> Host::AnchorPath(const std::string& id) {
  // The identifier becomes a file name below, so it is checked before it is joined to the
  // directory.
  if (auto e = provider::platform::CheckDomainID(id)) return e;
  std::string dir = opts_.anchors_dir;
  if (dir.empty()) {
    auto reg = provider::platform::FileDomainRegistry::DefaultPath();
    if (!reg) return reg.error();
    // Without a directory of its own, the host keeps the anchors beside the registry file, so the
    // two move together when the registry's path changes.
    dir = files::JoinPath(files::Dir(*reg), "file-provider-anchors");
  }
  return files::JoinPath(dir, id);
}

// An identifier that is refused and a file that cannot be read both give nullopt, the same as no
// anchor yet. Changes then lists the container afresh instead of failing.
std::optional<SyncAnchor> Host::StoredAnchor(const std::string& id) {
  auto path = AnchorPath(id);
  if (!path) return std::nullopt;
  auto data = files::ReadFile(*path);
  if (!data) return std::nullopt;
  return *data;
}

Result<ChangesOutcome> Host::Changes(const std::string& id, const ItemIdentifier& container) {
  auto ext = Open(id);
  if (!ext) return ext.error();
  auto path = AnchorPath(id);
  if (!path) return path.error();
  ChangesOutcome out;
  auto pending = opts_.registry->TakePending(id);
  if (!pending) return pending.error();
  if (*pending) {
    out.signals = (*pending)->pending_signals;
    out.reimports = (*pending)->pending_reimports;
  }
  out.stored = StoredAnchor(id);
  auto en = (*ext)->EnumeratorFor(container);
  if (!en) {
    out.error = en.error();
    return out;
  }
  // A full listing is needed when there is no anchor to compare with or when a reimport was asked
  // for. An expired anchor, found below, is the third reason.
  bool relist = !out.stored || out.reimports > 0;
  if (out.stored) {
    auto observer = std::make_shared<ChangesObserver>();
    (*en)->EnumerateChanges(observer, *out.stored);
    if (!observer->Wait(opts_.wait)) {
      out.error = TimedOut("enumerate changes");
      return out;
    }
    // A second finish may still arrive from another thread, so the results are read under the
    // observer's lock.
    std::lock_guard lk(observer->mu);
    out.finishes = observer->finishes;
    if (observer->error) {
      // An expired anchor is no failure: the changes since then cannot be told any more, so
      // everything is listed again. Any other error ends the call with the stored anchor
      // untouched.
      if (!IsCode(observer->error, kFileProviderErrorDomain, kSyncAnchorExpired)) {
        out.error = observer->error;
        return out;
      }
      out.expired = true;
      relist = true;
    }
  }
  // The anchor the listing belongs to is taken before the listing.
  std::optional<SyncAnchor> current;
  (*en)->CurrentSyncAnchor([&](std::optional<SyncAnchor> a) { current = std::move(a); });
  out.anchor = current.value_or("");
  if (relist) {
    out.relisted = true;
    // An error inside a page arrives through the callback, so `out.error` needs its own check
    // after the loop. The items gathered before it stay in the outcome.
    if (auto e = Pages(*ext, container, [&](PageOutcome& p) {
          for (auto& i : p.items) out.items.push_back(std::move(i));
          if (p.error) out.error = p.error;
        }))
      return e;
    if (out.error) return out;  // a failed listing stores nothing
  }
  // The file is written only when the anchor has moved, and only after any listing has succeeded.
  // The atomic write leaves either the old or the new anchor if the program is stopped midway.
  if (!out.stored || *out.stored != out.anchor) {
    if (auto e = files::MkdirAll(files::Dir(*path), 0700)) return e;
    if (auto e = files::WriteFileAtomic(*path, out.anchor, 0600)) return e;
  }
  (*en)->Invalidate();
  return out;
}

}  // namespace velmora::providerhost
