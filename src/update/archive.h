// Unpacking an update archive (.tar.gz and the other formats libarchive
// reads). The archive comes from the network: nothing in it may land outside
// the destination folder.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::update {

// Unpacks `archive` into the existing folder `dest`, keeping permission bits
// (never owners, set-id bits, extended attributes or ACLs). The whole archive
// is refused, with what was already written left in `dest`, at the first
// entry that has an absolute path or a ".." element, a link whose target lies
// outside `dest`, or a type other than file, folder and link (devices, pipes,
// sockets); nothing is ever written through a link. Error: "ENTRY: REASON".
Error Extract(const std::string& archive, const std::string& dest);

}  // namespace velmora::update
