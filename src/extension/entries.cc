// The read entries: one item's metadata, one file's contents, and custom actions.
#include "extension/extension.h"
#include "fileprovider/errors.h"
#include "fileprovider/identifiers.h"

namespace velmora::extension {

using fileprovider::ContentsAnswer;
using fileprovider::ItemAnswer;
using fileprovider::kRootContainer;
using fileprovider::kTrashContainer;
using fileprovider::kWorkingSet;
using fileprovider::NewProgress;

namespace {
// Marks the progress complete when the task ends, on every way out.
struct CompleteOnExit {
  ProgressPtr progress;
  ~CompleteOnExit() { progress->MarkComplete(); }
};
}  // namespace

// Answers for the root and the two special containers before returning; other ids are looked up in
// a spawned task, so done may run after ItemFor has returned.
ProgressPtr Extension::ItemFor(const ItemIdentifier& id, Completion<ItemAnswer> done) {
  ProgressPtr progress = NewProgress(1);
  if (id == kRootContainer) {
    done(ItemAnswer{Item::Root(domain_.display_name), {}});
    progress->MarkComplete();
    return progress;
  }
  if (id == kTrashContainer || id == kWorkingSet) {
    done(ItemAnswer{nullptr, fileprovider::NoSuchItem()});
    return progress;
  }
  log_.Default("item " + id);
  // The task holds its own reference, so the extension stays alive until the task is done with it.
  auto self = shared_from_this();
  Spawn(
      [self, id, done, progress] {
        // Declared first and so destroyed last: on each return below, progress completes after
        // done has been called.
        CompleteOnExit complete{progress};
        const Context& ctx = self->system_.context;
        auto src = self->GetSource();
        // A failed GetSource becomes a failed lookup, so both are logged and answered in one
        // place.
        Result<ItemPtr> item = src ? src->backend->Lookup(ctx, id) : Result<ItemPtr>(src.error());
        if (!item) {
          self->LogFailure("item " + id, item.error());
          done(ItemAnswer{nullptr, item.error()});
          return;
        }
        if (!*item) {
          done(ItemAnswer{nullptr, fileprovider::NoSuchItem()});
          return;
        }
        done(ItemAnswer{std::move(*item), {}});
      },
      [done, progress](const Error& e) {
        done(ItemAnswer{nullptr, e});
        progress->MarkComplete();
      });
  return progress;
}

// The requested version is ignored: the backend is asked for the current contents whichever
// version the system names. Otherwise the task follows the pattern of ItemFor, with an empty path
// and a null item on failure.
ProgressPtr Extension::FetchContents(const ItemIdentifier& id, const std::optional<fileprovider::ItemVersion>&,
                                     Completion<ContentsAnswer> done) {
  ProgressPtr progress = NewProgress(1);
  log_.Default("fetch " + id);
  auto self = shared_from_this();
  Spawn(
      [self, id, done, progress] {
        CompleteOnExit complete{progress};
        const Context& ctx = self->system_.context;
        std::string dir;
        // Prefers the system's directory for this domain. If that callback is unset or fails, its
        // error is dropped and the process directory is used, from the override when one is set;
        // "no manager" only steers to that branch and is not reported.
        if (auto tmp = self->system_.temporary_directory ? self->system_.temporary_directory(self->domain_)
                                                         : Result<std::string>(Error::New("no manager")))
          dir = *tmp;
        else
          dir = self->system_.process_temporary_directory ? self->system_.process_temporary_directory()
                                                          : fileprovider::ProcessTemporaryDirectory();
        auto src = self->GetSource();
        // The progress tells the system the download's file and how far it has come.
        Backend::Written written = [progress](const std::string& file, int64_t bytes) {
          progress->FileWritten(file, bytes);
        };
        Result<Fetched> got = src ? src->backend->Fetch(ctx, id, dir, written) : Result<Fetched>(src.error());
        if (!got) {
          self->LogFailure("fetch " + id, got.error());
          done(ContentsAnswer{{}, nullptr, got.error()});
          return;
        }
        if (!got->item) {
          done(ContentsAnswer{{}, nullptr, fileprovider::NoSuchItem()});
          return;
        }
        done(ContentsAnswer{std::move(got->path), std::move(got->item), {}});
      },
      [done, progress](const Error& e) {
        done(ContentsAnswer{{}, nullptr, e});
        progress->MarkComplete();
      });
  return progress;
}

ProgressPtr Extension::PerformAction(const std::string& action, const std::vector<ItemIdentifier>& items,
                                     Completion<Error> done) {
  ProgressPtr progress = NewProgress(static_cast<int64_t>(items.size()));
  auto it = options_.actions.find(action);
  if (it == options_.actions.end()) {
    done(fileprovider::NoSuchItem());
    return progress;
  }
  // Runs the handler directly on the calling thread, not as a task. The handler takes over done
  // and progress: nothing after this call answers the system or completes the progress.
  it->second(shared_from_this(), items, progress, done);
  return progress;
}

}  // namespace velmora::extension
