// The wizard's steps, accounts, name and look, and the drive it creates.
#include "app/wizard/wizard.h"

#include <gtest/gtest.h>

#include "app/wizard/testing/wizard_fixture.h"

namespace velmora::app {
namespace {

using testing::GraphWizardTest;
using testing::RowOf;
using testing::kAda;
using testing::kBob;

TEST_F(GraphWizardTest, StepsAndAccounts) {
  Make({});
  EXPECT_EQ(view_.card, WizardCard::kSignIn);
  EXPECT_FALSE(view_.next_enabled);
  w_->LoadSites("");  // without a chosen Microsoft account nothing is searched
  w_->LoadRcFolders();
  EXPECT_TRUE(loop_.Tasks().empty());
  w_->BackStep();  // nothing before the first step
  EXPECT_EQ(view_.step, 0);

  SetAccounts({kAda, kBob});
  EXPECT_EQ(view_.card, WizardCard::kAccounts);
  EXPECT_EQ(S().add_account, "");
  // Selecting a row in code does not act as a click (the list reports it back).
  w_->ChooseAccount("m2", false);
  EXPECT_EQ(view_.selected_accounts, std::vector<int>{1});
  EXPECT_EQ(view_.step, 0);
  EXPECT_TRUE(view_.next_enabled);
  loop_.RunAll();
  w_->NextStep();
  EXPECT_EQ(view_.step, 1);
  w_->NextStep();  // no library yet
  EXPECT_EQ(view_.step, 1);
  w_->SelectSite(RowOf(S(), "Zeta Team"));
  loop_.RunAll();
  w_->NextStep();
  EXPECT_EQ(view_.step, 2);
  EXPECT_EQ(view_.card, WizardCard::kName);
  EXPECT_EQ(view_.label, "Zeta Team");

  // Back keeps the account and the folder state.
  w_->BackStep();
  w_->BackStep();
  EXPECT_EQ(view_.step, 0);
  EXPECT_EQ(S().add_account, "m2");
  EXPECT_EQ(S().cur_drive->id, "d-zeta");
  // Choosing the account already chosen keeps the folder step.
  w_->SelectAccountRow(1);
  EXPECT_EQ(view_.step, 1);
  EXPECT_EQ(S().cur_drive->id, "d-zeta");
  EXPECT_TRUE(loop_.Tasks().empty());
  // Another account clears it and the name.
  w_->SelectAccountRow(0);
  EXPECT_EQ(S().add_account, "m1");
  EXPECT_FALSE(S().cur_drive.has_value());
  EXPECT_EQ(view_.label, "");
  EXPECT_TRUE(view_.sites.empty());
  loop_.RunAll();

  // Signing out of the chosen account clears the choice; of the last one shows "Sign in first".
  w_->SelectSite(RowOf(S(), "Zeta Team"));
  loop_.RunAll();
  w_->NextStep();
  EXPECT_EQ(view_.step, 2);
  SetAccounts({kBob});
  EXPECT_EQ(S().add_account, "m2");  // the one left is chosen
  EXPECT_EQ(view_.step, 2);          // not on the first step: it stays
  EXPECT_FALSE(S().cur_drive.has_value());
  EXPECT_FALSE(view_.next_enabled);
  SetAccounts({});
  EXPECT_EQ(view_.step, 0);
  EXPECT_EQ(view_.card, WizardCard::kSignIn);
  EXPECT_EQ(S().add_account, "");
}

TEST_F(GraphWizardTest, CreateDrive) {
  config::Profile existing;
  existing.label = "Zeta Team";
  links_.cfg.profiles.push_back(existing);
  Make({kAda});
  loop_.RunAll();
  w_->SelectAccountRow(0);
  w_->SelectSite(RowOf(S(), "Zeta Team"));
  loop_.RunAll();
  w_->EnterFolder(1);  // Design
  loop_.RunAll();
  w_->NextStep();
  EXPECT_EQ(view_.label, "Design");
  w_->ChooseIcon("cloud");
  w_->ChooseColour("Green");
  EXPECT_EQ(view_.preview, "cloud Green");

  // A name in use in another case: the error, and the wizard stays with its fields.
  w_->LabelEdited("  zeta team ");
  w_->NextStep();
  EXPECT_TRUE(links_.Called("error a drive named \"Zeta Team\" already exists"));
  EXPECT_EQ(view_.step, 2);
  EXPECT_EQ(S().cur_path, "Design");
  w_->LabelEdited("   ");
  EXPECT_FALSE(view_.next_enabled);
  w_->CreateDrive();
  EXPECT_TRUE(links_.Called("error the drive needs a name"));

  // A failed save: shown, the profile stays in memory, the wizard stays.
  links_.save_error = Error::New("disk full");
  w_->LabelEdited(" Design ");
  w_->NextStep();
  EXPECT_TRUE(links_.Called("error disk full"));
  EXPECT_EQ(view_.step, 2);
  EXPECT_FALSE(links_.Called("navigate drives"));
  links_.cfg.profiles.pop_back();

  links_.save_error = {};
  links_.calls.clear();
  w_->NextStep();
  ASSERT_EQ(links_.cfg.profiles.size(), 2u);
  const config::Profile& p = links_.cfg.profiles.back();
  EXPECT_EQ(p.label, "Design");
  EXPECT_EQ(p.backend, "graph");
  EXPECT_EQ(p.drive_id, "d-zeta");
  EXPECT_EQ(p.source, "Zeta Team \u203A Documents");
  EXPECT_EQ(p.path, "Design");
  EXPECT_EQ(p.icon, "cloud");
  EXPECT_EQ(p.colour, "Green");
  EXPECT_TRUE(p.read_only && p.auto_mount && !p.manual_remount);
  EXPECT_EQ(links_.calls, (std::vector<std::string>{"refresh drives", "refresh accounts", "navigate drives",
                                                    "provider ready"}));
  EXPECT_EQ(view_.step, 0);
  EXPECT_EQ(S().add_account, "m1");  // still chosen
  EXPECT_FALSE(S().cur_drive.has_value());
  EXPECT_EQ(view_.label, "");
  loop_.RunAll();
  EXPECT_TRUE(links_.Called("start Design"));
}

}  // namespace
}  // namespace velmora::app
