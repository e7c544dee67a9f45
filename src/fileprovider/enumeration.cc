#include "fileprovider/enumeration.h"

namespace velmora::fileprovider {

const Page kInitialPageSortedByName("\0\0\0\0\0\0\0\0", 8);
const Page kInitialPageSortedByDate("\0\0\0\0\0\0\0\1", 8);

bool IsInitialPage(const Page& p) { return p == kInitialPageSortedByName || p == kInitialPageSortedByDate; }

}  // namespace velmora::fileprovider
