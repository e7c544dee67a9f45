// The answers of the extension's entry points, as their completion handlers
// receive them, and the option bits of the write entries.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "fileprovider/item.h"

namespace velmora::fileprovider {

// item(for:): the item, or an error.
struct ItemAnswer {
  ItemPtr item;
  Error error;
};

// fetchContents(for:): the file holding the contents (the system takes it
// over) and the item they belong to, or an error.
struct ContentsAnswer {
  std::string path;
  ItemPtr item;
  Error error;
};

// createItem and modifyItem: the server's item, the fields still to be sent,
// whether the system should fetch the contents, or an error.
struct WriteAnswer {
  ItemPtr item;
  uint64_t pending_fields = 0;
  bool fetch_contents = false;
  Error error;
};

// Option bits of createItem and modifyItem.
enum WriteOptions : uint32_t {
  kMayAlreadyExist = 1,  // the item may already exist on the server (a re-import)
};

// Option bits of deleteItem.
enum DeleteOptions : uint32_t {
  kDeleteRecursively = 1,
};

}  // namespace velmora::fileprovider
