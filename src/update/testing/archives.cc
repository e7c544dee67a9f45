/*
 * Builds a gzip-compressed tar file through libarchive from a list of entries. Each entry's header
 * takes the path, mode and link target exactly as given, so absolute paths, links and device nodes
 * go in without existing on disk. The first failing header ends the loop, and the archive is still
 * closed and freed before the error is returned.
 */
#include "update/testing/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace velmora::update::testing {

Error WriteTarGz(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    Error e = Errorf("{}: {}", path, archive_error_string(a));
    archive_write_free(a);
    return e;
  }
  Error err;
  for (const Entry& en : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, en.path.c_str());
    archive_entry_set_perm(e, en.mode);
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (en.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size has to be known before the header is written, because tar stores it ahead of
        // the content.
        archive_entry_set_size(e, static_cast<la_int64_t>(en.text.size()));
        break;
      case Entry::kDir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case Entry::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, en.text.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, en.text.c_str());
        break;
      case Entry::kCharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
      case Entry::kFifo: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) err = Errorf("{}: {}", en.path, archive_error_string(a));
    if (!err && en.kind == Entry::kFile && !en.text.empty())
      archive_write_data(a, en.text.data(), en.text.size());
    archive_entry_free(e);
    if (err) break;
  }
  // Closing writes out what is still buffered and the end of the archive, so it can fail after all
  // entries went well. An earlier error is kept, as it names the entry.
  if (archive_write_close(a) != ARCHIVE_OK && !err) err = Errorf("{}: {}", path, archive_error_string(a));
  archive_write_free(a);
  return err;
}

}  // namespace velmora::update::testing
