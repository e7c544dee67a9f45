// The write entries of a read-only Location, and the re-import answer.
#include <utf8proc.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "extension/extension.h"
#include "fileprovider/errors.h"

namespace velmora::extension {

using fileprovider::NewProgress;
using fileprovider::WriteAnswer;

namespace {

// Marks the progress complete on whichever path the scope is left. Declared first in the worker,
// it does so after `done` has been called.
struct CompleteOnExit {
  ProgressPtr progress;
  ~CompleteOnExit() { progress->MarkComplete(); }
};

// The name in canonical composed form, for comparison; invalid UTF-8 stays as it is.
std::string Canonical(const std::string& s) {
  // utf8proc returns a malloc'd string, or null on failure, so it is released with free. An "e"
  // followed by a combining acute accent becomes the single letter "é", and the two spellings
  // compare equal.
  utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()));
  if (!out) return s;
  std::string r(reinterpret_cast<char*>(out));
  std::free(out);
  return r;
}

}  // namespace

// Searches the parent's listing page by page for the name. A failed page ends the search with its
// error; a null item means that the name was not found.
Result<ItemPtr> Extension::Lookup(const Context& ctx, const std::string& filename, const ItemIdentifier& parent) {
  const std::string want = Canonical(filename);
  std::optional<std::string> next;
  std::set<size_t> seen;  // hashes of the links followed: the server chooses their length
  // The page limit ends a chain of links that are all different, which the check for repeated
  // links would not stop.
  for (int pages = 0; pages < kMaxLookupPages; pages++) {
    auto page = Children(ctx, parent, next);
    if (!page) return page.error();
    for (const ItemPtr& item : page->items)
      if (Canonical(item->Filename()) == want) return item;
    // The last page, or a link seen before.
    if (!page->next || !seen.insert(std::hash<std::string>{}(*page->next)).second) break;
    next = page->next;
  }
  return ItemPtr();
}

ProgressPtr Extension::CreateItem(const fileprovider::ItemPtr& item_template, uint64_t,
                                  const std::optional<std::string>&, uint32_t options,
                                  Completion<WriteAnswer> done) {
  ProgressPtr progress = NewProgress(1);
  // Only a re-import of an item that may already exist is looked up; any other creation is
  // answered as read-only before this returns.
  if (!(options & fileprovider::kMayAlreadyExist) || !item_template) {
    done(WriteAnswer{nullptr, 0, false, ReadOnlyError()});
    return progress;
  }
  std::string name = item_template->Filename();
  ItemIdentifier parent = item_template->Parent();
  // The worker may run after this call has returned, so it holds the extension through self and
  // has its own copies of the name and parent.
  auto self = shared_from_this();
  Spawn(
      [self, name, parent, done, progress] {
        CompleteOnExit complete{progress};
        auto found = self->Lookup(self->system_.context, name, parent);
        if (!found) {
          self->log_.Error("re-import lookup " + name + ": " + ErrorText(found.error()));
          done(WriteAnswer{nullptr, 0, false, found.error()});
          return;
        }
        if (!*found) {
          self->log_.Default("re-import: " + name + " is not on the server");
          done(WriteAnswer{nullptr, 0, false, ReadOnlyError()});
          return;
        }
        done(WriteAnswer{std::move(*found), 0, false, {}});
      },
      [done, progress](const Error& e) {
        // CompleteOnExit exists only in the first callback, so this one marks the progress itself.
        done(WriteAnswer{nullptr, 0, false, e});
        progress->MarkComplete();
      });
  return progress;
}

ProgressPtr Extension::ModifyItem(const fileprovider::ItemPtr& item, const fileprovider::ItemVersion&, uint64_t,
                                  const std::optional<std::string>&, uint32_t options,
                                  Completion<WriteAnswer> done) {
  ProgressPtr progress = NewProgress(1);
  if (!(options & fileprovider::kMayAlreadyExist) || !item) {
    done(WriteAnswer{nullptr, 0, false, ReadOnlyError()});
    return progress;
  }
  // The identifier is known here, so the item is fetched directly instead of being searched for by
  // name.
  ItemFor(item->Identifier(), Completion<fileprovider::ItemAnswer>([done, progress](fileprovider::ItemAnswer a) {
            Error err = a.error;
            // An answer with neither item nor error becomes the read-only error, so the caller
            // gets one or the other. The check comes before a.item is moved away.
            if (!err && !a.item) err = ReadOnlyError();
            done(WriteAnswer{std::move(a.item), 0, false, std::move(err)});
            progress->MarkComplete();
          }));
  return progress;
}

ProgressPtr Extension::DeleteItem(const ItemIdentifier&, const fileprovider::ItemVersion&, uint32_t,
                                  Completion<Error> done) {
  // Deletion is refused whatever the item, version or options.
  done(ReadOnlyError());
  return NewProgress(0);
}

}  // namespace velmora::extension
