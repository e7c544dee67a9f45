// Item identifiers, and the three containers every File Provider domain has.
#pragma once

#include <string>

namespace velmora::fileprovider {

// An item's identifier as the system stores it: text the extension chooses.
using ItemIdentifier = std::string;

// The domain's root folder.
inline constexpr char kRootContainer[] = "NSFileProviderRootContainerItemIdentifier";
// The domain's trash.
inline constexpr char kTrashContainer[] = "NSFileProviderTrashContainerItemIdentifier";
// The working set: items the system keeps track of without listing folders.
inline constexpr char kWorkingSet[] = "NSFileProviderWorkingSetContainerItemIdentifier";

}  // namespace velmora::fileprovider
