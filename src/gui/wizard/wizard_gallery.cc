// Every step of the add-drive wizard as PNG files:
//   wizard_gallery [-variant light|dark] [-out FOLDER]
// writes FOLDER/wizard-<name>-<variant>.png: sign-in (no account), account,
// graph (the Graph browser filled from the fake Graph server, a site, its
// library and a folder chosen), rclone (a Google Drive account's folders over
// a local rclone remote) and name (the last step).
#include <cstdio>
#include <filesystem>

#include "app/wizard/testing/fakes.h"
#include "base/files.h"
#include "graph/testing/fake_graph.h"
#include "gui/testing/gallery.h"
#include "gui/testing/samples.h"
#include "gui/wizard/add_page.h"

using namespace velmora;

namespace {

// A wizard over `loop` and its page, shown at the window's page size.
struct Shown {
  std::shared_ptr<app::Wizard> wizard;
  std::unique_ptr<gui::AddDrivePage> page;
  Shown(app::testing::FakeLinks& links, app::testing::ManualLoop& loop) {
    wizard = std::make_shared<app::Wizard>(links.Bind(loop));
    page = std::make_unique<gui::AddDrivePage>(wizard, [] {});
    wizard->SetView(page.get());
    page->resize(780, 680);
    page->show();
    loop.RunAll();
  }
};

}  // namespace

int main(int argc, char** argv) {
  gui::testing::Gallery gallery(argc, argv);

  // A tenant with Teams and SharePoint sites, one refused, beside the user's OneDrive.
  graph::testing::FakeGraph graph;
  for (const char* f : {"Contracts", "Finance", "Finance/2025", "Marketing", "Projects"}) graph.AddFolder(f);
  graph.AddDrive("d-sales", "Documents");
  for (const char* f : {"General", "General/Customer visits", "General/Customer visits/2025 Spring campaign",
                        "Proposals", "Price lists"})
    graph.AddFolderIn("d-sales", f);
  graph.AddDrive("d-sales-2", "Recordings");
  graph.AddDrive("d-intranet", "Site Pages");
  graph.AddFolderIn("d-intranet", "News");
  graph.AddDrive("d-hr", "Policies");
  graph.AddSite("site-sales", "Sales Team", {"d-sales", "d-sales-2"});
  graph.AddSite("site-intranet", "Intranet", {"d-intranet"});
  graph.AddSite("site-hr", "Human Resources", {"d-hr"});
  graph.AddSite("site-board", "Board", {"d-hr"});
  graph.AddSite("site-eng", "Engineering", {"d-sales"});
  graph.Inject({.match = "/sites/site-board/drives", .times = 100000, .status = 403});

  app::testing::ManualLoop loop;
  app::testing::FakeLinks links;
  links.graph_url = graph.BaseURL();
  links.token = graph::testing::FakeGraph::kToken;

  {
    Shown none(links, loop);
    gallery.Save(none.page.get(), "wizard-sign-in");
  }

  links.cfg.accounts = gui::testing::SampleAccounts();
  {
    Shown step(links, loop);
    step.wizard->ChooseAccount("u1", false);
    loop.RunAll();
    gallery.Save(step.page.get(), "wizard-account");

    step.wizard->ShowStep(1);
    const auto& sites = step.wizard->State().sites;
    for (size_t i = 0; i < sites.size(); i++)
      if (sites[i].display_name == "Sales Team") step.page->SiteList()->setCurrentRow(static_cast<int>(i));
    loop.RunAll();
    step.wizard->EnterFolder(0);
    loop.RunAll();
    step.wizard->EnterFolder(0);
    loop.RunAll();
    gallery.Save(step.page.get(), "wizard-graph");

    step.wizard->NextStep();
    step.page->ColourSelector()->setCurrentText("SharePoint teal");
    loop.RunAll();
    gallery.Save(step.page.get(), "wizard-name");
  }

  // A Google Drive account over a local folder.
  auto tmp = files::MkdirTemp("", "velmora-wizard-gallery-");
  if (!tmp) {
    std::fprintf(stderr, "error: %s\n", tmp.error().message().c_str());
    return 1;
  }
  const std::string dir = *tmp;
  for (const char* d : {"Holiday photos", "Invoices", "Manuscripts/Drafts", "Shared with the team"})
    std::filesystem::create_directories(dir + "/gd/" + d);
  (void)files::WriteFile(dir + "/rclone.conf", "[gd]\ntype = alias\nremote = " + dir + "/gd\n", 0600);
  setenv("RCLONE_CONFIG", (dir + "/rclone.conf").c_str(), 1);
  setenv("RCLONE_CACHE_DIR", (dir + "/cache").c_str(), 1);
  {
    Shown step(links, loop);
    step.wizard->ChooseAccount("g1", true);
    loop.RunAll();
    step.wizard->EnterRcFolder(2);
    loop.RunAll();
    gallery.Save(step.page.get(), "wizard-rclone");
  }
  (void)files::RemoveAll(dir);
  return gallery.ExitCode();
}
