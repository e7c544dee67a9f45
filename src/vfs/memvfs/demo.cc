// The demo tree served when a drive has no cloud backend.
#include "vfs/memvfs/memvfs.h"

namespace velmora::memvfs {

std::shared_ptr<FS> Demo() {
  static constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
      {"README.txt",
       "Velmora demo volume.\n\nThis tree lives in memory inside the agent process.\nNothing here is stored on "
       "disk.\n"},
      {"General/Welcome.txt", "Files for the General channel would appear here.\n"},
      {"Marketing/Campaigns/Q4 plan.md", "# Q4 plan\n\n- launch\n- follow-up\n"},
      {"Marketing/Brand/logo-notes.txt", "Colour: Teams purple.\n"},
      {"Finance/2026/Budget.csv", "line,amount\nsoftware,1200\ntravel,800\n"},
  };
  auto fs = New(kDefaultTotal);
  for (auto [path, text] : kFiles) (void)fs->WriteFile(path, text);  // fixed paths: cannot fail
  return fs;
}

}  // namespace velmora::memvfs
