// Opening a Location's files: contents fetched through the extension,
// followed while the fetch writes them, and kept whole for the next opens.
#include <fcntl.h>
#include <unistd.h>

#include "fileprovider/errors.h"
#include "locations/presenter.h"
#include "presenter_internal.h"

namespace velmora::locations {

// One fetch of a file's contents. Its flight ends, for the opens waiting,
// with the contents followed from the first bytes written, or with the
// fetch's answer when that comes first.
struct Presenter::FetchRun {
  std::shared_ptr<Flight<std::shared_ptr<Contents>>> flight;
  Clock::time_point deadline;
  std::mutex mu;
  std::shared_ptr<Contents> followed;
  bool answering = false;  // the answer has come: nothing more is followed
  bool answered = false;   // and the contents are kept

  // Whether an open may still take its contents from this fetch.
  bool Joinable() {
    std::lock_guard lk(mu);
    if (answered) return false;
    return followed ? !followed->Failed() : !flight->Finished() || answering;
  }
};

void Presenter::Keep(const ItemIdentifier& id, const std::shared_ptr<Contents>& c, const ItemPtr& item,
                     std::vector<std::shared_ptr<Contents>>* dropped) {
  if (item) Seen(item);
  auto& slot = contents_[id];
  if (slot.contents) dropped->push_back(std::move(slot.contents));
  slot = Cached{c, Clock::now()};
  int64_t total = 0;
  for (const auto& entry : contents_) total += entry.second.contents->Size();
  // The least recently used contents that no open file holds go first.
  while (total > opts_.cache_bytes) {
    auto victim = contents_.end();
    for (auto it = contents_.begin(); it != contents_.end(); ++it) {
      if (it->second.contents.use_count() > 1 || it->second.contents == c) continue;
      if (victim == contents_.end() || it->second.used < victim->second.used) victim = it;
    }
    if (victim == contents_.end()) break;
    total -= victim->second.contents->Size();
    dropped->push_back(std::move(victim->second.contents));
    contents_.erase(victim);
  }
}

void Presenter::Answered(const ItemIdentifier& id, const std::shared_ptr<FetchRun>& run,
                         const std::shared_ptr<Contents>& c, const ItemPtr& item) {
  std::vector<std::shared_ptr<Contents>> dropped;  // removed outside the lock
  std::lock_guard lk(mu_);
  {
    std::lock_guard rl(run->mu);
    run->answered = true;
  }
  if (c) Keep(id, c, item, &dropped);
  auto it = fetch_runs_.find(id);
  if (it != fetch_runs_.end() && it->second == run) fetch_runs_.erase(it);
}

void Presenter::StartFetch(const ItemIdentifier& id, const ItemPtr& item, const std::shared_ptr<FetchRun>& run) {
  std::weak_ptr<Presenter> weak = weak_from_this();
  ProgressPtr progress = ext_->FetchContents(
      id, item->ItemVersion(), Completion<fileprovider::ContentsAnswer>([weak, run, id](fileprovider::ContentsAnswer a) {
        std::shared_ptr<Contents> followed;
        {
          std::lock_guard lk(run->mu);
          run->answering = true;
          followed = run->followed;
        }
        auto self = weak.lock();
        if (a.error || !a.item) {
          if (!a.path.empty()) ::unlink(a.path.c_str());
          Error err = a.error ? a.error : fileprovider::NoSuchItem();
          if (followed) followed->Fail(err);
          run->flight->Finish(err);
          if (self) self->Answered(id, run, nullptr, nullptr);
          return;
        }
        const std::string version = a.item->ItemVersion().content;
        std::shared_ptr<Contents> whole;
        if (followed && !followed->Complete(a.path, version)) {
          whole = followed;
        } else {
          // Nothing followed (the answer came first), or what was followed
          // failed meanwhile: the file handed over is taken as it is.
          auto c = Contents::Adopt(a.path, version);
          if (!c) {
            ::unlink(a.path.c_str());
            run->flight->Finish(c.error());
            if (self) self->Answered(id, run, nullptr, nullptr);
            return;
          }
          whole = *c;
        }
        // Kept also when every waiter gave up: the next open finds it.
        if (self) self->Answered(id, run, whole, a.item);
        run->flight->Finish(whole);
      }));
  // From its first bytes on, the file the fetch writes is followed.
  if (!progress) return;
  progress->WatchFile([run](const std::string& file, int64_t bytes) {
    std::shared_ptr<Contents> followed;
    {
      std::lock_guard lk(run->mu);
      if (run->answering) return;
      followed = run->followed;
    }
    if (followed) return followed->Grew(bytes);
    if (bytes <= 0 || run->flight->Finished()) return;  // nothing yet, or the opens stopped waiting
    auto c = Contents::Follow(file, bytes, run->deadline);
    if (!c) return;  // the answer tells what became of the fetch
    {
      std::lock_guard lk(run->mu);
      if (run->answering) return;
      run->followed = *c;
    }
    run->flight->Finish(*c);
  });
}

Result<std::shared_ptr<Contents>> Presenter::Fetch(const Context& ctx, const ItemIdentifier& id,
                                                   const ItemPtr& item) {
  std::shared_ptr<FetchRun> run;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    auto& slot = fetch_runs_[id];
    if (!slot || !slot->Joinable()) {
      slot = std::make_shared<FetchRun>();
      slot->flight = std::make_shared<Flight<std::shared_ptr<Contents>>>("fetch", opts_.timeouts.fetch);
      slot->deadline = Clock::now() + opts_.timeouts.fetch;
      start = true;
    }
    run = slot;
  }
  if (start) StartFetch(id, item, run);
  auto got = Await(ctx, *run->flight);
  std::lock_guard lk(mu_);
  auto it = fetch_runs_.find(id);
  if (it != fetch_runs_.end() && it->second == run && !run->Joinable()) fetch_runs_.erase(it);
  return got;
}

Result<OpenFile> Presenter::Open(const Context& ctx, Ino ino, int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC)) {
    if (auto e = RefuseModify(ctx, ino)) return e;
    return PosixError(EROFS, "read-only");
  }
  auto node = NodeOf(ino);
  if (!node) return node.error();
  if (!node->item || node->item->IsFolder()) return PosixError(EISDIR, "a folder");
  const std::string path = PathOf(ino);
  ItemPtr item = node->item;
  bool cached;
  {
    std::lock_guard lk(mu_);
    cached = contents_.count(node->id) != 0;
  }
  // Without contents kept there is no version to compare: the fetch answers the current item.
  if (cached && Clock::now() - node->seen > opts_.fresh) {
    auto got = ItemOf(ctx, node->id);
    if (!got) {
      if (Logged(ErrnoOf(got.error()))) opts_.log.Error(fmt::format("item {}: {}", path, got.error().message()));
      return got.error();
    }
    item = *got;
  }
  if (item->IsFolder()) return PosixError(EISDIR, "a folder");
  const std::string version = item->ItemVersion().content;
  std::shared_ptr<Contents> contents;
  {
    std::lock_guard lk(mu_);
    auto it = contents_.find(node->id);
    if (it != contents_.end() && it->second.contents->Version() == version) {
      it->second.used = Clock::now();
      contents = it->second.contents;
    }
  }
  if (!contents) {
    auto got = Fetch(ctx, node->id, item);
    if (!got) {
      if (Logged(ErrnoOf(got.error()))) opts_.log.Error(fmt::format("fetch {}: {}", path, got.error().message()));
      return got.error();
    }
    contents = *got;
  }
  OpenFile f{contents};
  const bool whole = contents->Whole();
  std::lock_guard lk(mu_);
  auto it = nodes_.find(ino);
  if (it != nodes_.end() && whole) {
    Node& n = it->second;
    f.direct_io = n.kernel_size != contents->Size();
    f.keep_cache = !f.direct_io && n.kernel_pages && n.kernel_version == contents->Version();
    n.kernel_pages = !f.direct_io;
    n.kernel_version = contents->Version();
  } else {
    // Still being written: its size is not known yet.
    f.direct_io = true;
    if (it != nodes_.end()) it->second.kernel_pages = false;
  }
  return f;
}

}  // namespace velmora::locations
