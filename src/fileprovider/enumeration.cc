/*
 * Defines the two opening page cursors and the measure of an item's text for the listing limits.
 */
#include "fileprovider/enumeration.h"

namespace velmora::fileprovider {

// The length is required: without it the string would end at the first zero byte, leaving both
// pages empty and equal.
const Page kInitialPageSortedByName("\0\0\0\0\0\0\0\0", 8);
const Page kInitialPageSortedByDate("\0\0\0\0\0\0\0\1", 8);

bool IsInitialPage(const Page& p) { return p == kInitialPageSortedByName || p == kInitialPageSortedByDate; }

size_t ListedBytes(const Item& item) {
  return item.Identifier().size() + item.Parent().size() + item.Filename().size() + item.ItemVersion().content.size() +
         item.ContentType().size();
}

}  // namespace velmora::fileprovider
