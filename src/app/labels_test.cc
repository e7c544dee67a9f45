#include "app/labels.h"

#include <gtest/gtest.h>

namespace velmora::app {
namespace {

TEST(ValidateLabelTest, Rules) {
  config::Config cfg;
  for (const char* l : {"Team Files", "Ünïcode", "Projects"}) {
    config::Profile p;
    p.label = l;
    cfg.profiles.push_back(p);
  }
  struct Case {
    std::string name, current, want;
  } cases[] = {
      {"", "", "the drive needs a name"},
      {"a/b", "", "the name may not contain / : or \\"},
      {"a:b", "", "the name may not contain / : or \\"},
      {"a\\b", "", "the name may not contain / : or \\"},
      {"two\nlines", "", "the name may not contain a line break or control character"},
      {"cr\r", "", "the name may not contain a line break or control character"},
      {" ", "", "the drive needs a name"},
      {" \t ", "", "the name may not contain a line break or control character"},
      {"team files", "", "a drive named \"Team Files\" already exists"},
      {"üNÏCODE", "", "a drive named \"Ünïcode\" already exists"},
      {"Team Files", "Team Files", ""},  // the drive keeps its own name
      {"team files", "Team Files", ""},  // or changes its case
      {"projects", "Team Files", "a drive named \"Projects\" already exists"},
      {"New drive", "", ""},
      // One Location per identifier: "Team-Files" and "team_files" both give "team-files".
      {"Team-Files", "", "the name \"Team-Files\" is too close to the drive \"Team Files\": both would show as the "
                         "same Location"},
      {"team_files", "Projects", "the name \"team_files\" is too close to the drive \"Team Files\": both would show "
                                 "as the same Location"},
      {"Team-Files", "Team Files", ""},  // its own identifier
      // One Location folder per drive: "TeamFiles" and "Team Files" both show at Velmora-TeamFiles.
      {"TeamFiles", "", "the name \"TeamFiles\" is too close to the drive \"Team Files\": both would show as the "
                        "same Location"},
      {" teamfiles", "Projects", "the name \" teamfiles\" is too close to the drive \"Team Files\": both would "
                                 "show as the same Location"},
      {"TeamFiles", "Team Files", ""},  // the drive itself may drop its blank
  };
  for (const Case& c : cases) {
    Error err = ValidateLabel(cfg, c.name, c.current);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

TEST(ValidateLabelTest, EqualFold) {
  EXPECT_TRUE(EqualFold("Straße", "STRAẞE"));
  EXPECT_TRUE(EqualFold("Ωmega", "ωMEGA"));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_FALSE(EqualFold("a\xff", "A\xff"));  // not UTF-8: bytes compared
  EXPECT_TRUE(EqualFold("a\xff", "a\xff"));
}

}  // namespace
}  // namespace velmora::app
