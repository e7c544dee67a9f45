/*
 * Collects a mounted folder's names into a sorted set, or the failed open's error text in angle
 * brackets.
 */
#include "nfs/testing/mounted.h"

namespace velmora::nfs::testing {

std::set<std::string> List(nfs_context* nfs, const char* path) {
  nfsdir* d = nullptr;
  std::set<std::string> names;
  if (nfs_opendir(nfs, path, &d) != 0) return {fmt::format("<{}>", nfs_get_error(nfs))};
  while (nfsdirent* e = nfs_readdir(nfs, d)) names.insert(e->name);
  nfs_closedir(nfs, d);
  return names;
}

}  // namespace velmora::nfs::testing
