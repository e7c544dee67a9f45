/*
 * Checks item building, time parsing and type lookup on values made by hand, with no server
 * involved. Times and types run through tables of cases, and each failure prints the input that
 * caused it. The field mapping is checked by changing one Graph item between conversions, so that
 * missing and present values are seen side by side.
 */
#include "extension/item.h"

#include <gtest/gtest.h>

#include "fileprovider/identifiers.h"

namespace velmora::extension {
namespace {

// The second case is two hours ahead of UTC, so it lies 7,200,000 ms before the first; its digits
// 4567 are dropped. The last three lack the "T", the zone, or a date altogether.
TEST(Item, GraphTimesKeepMillisecondsOrFallBack) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    std::optional<int64_t> ms;  // since the epoch
  } cases[] = {
      {"2024-05-01T10:20:30.123Z", 1714558830123},
      {"2024-05-01T10:20:30.1234567+02:00", 1714551630123},
      {"2024-05-01T10:20:30Z", 1714558830000},
      {"2024-05-01 10:20:30Z", std::nullopt},
      {"2024-05-01T10:20:30", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseGraphTime(c.text);
    // A row without a value expects a refusal. The `continue` keeps the code below from
    // dereferencing an empty result.
    if (!c.ms) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(duration_cast<milliseconds>(t->time_since_epoch()).count(), *c.ms) << c.text;
  }
}

TEST(Item, FromGraphMapsEveryField) {
  GraphItem g;
  g.id = "01A";
  g.name = "Cafe\xCC\x81.docx";
  g.size = 7;
  // An unreadable time must cost the item only its date; the other fields still have to arrive.
  g.last_modified = "bad";
  auto it = Item::FromGraph(g, "P");
  EXPECT_EQ(it->Identifier(), "01A");
  EXPECT_EQ(it->Parent(), "P");
  EXPECT_EQ(it->Filename(), g.name);  // no normalisation
  EXPECT_EQ(it->DocumentSize(), 7);
  EXPECT_FALSE(it->ContentModificationDate());
  EXPECT_EQ(it->ItemVersion(), (fileprovider::ItemVersion{"", ""}));
  // The quotation marks belong to the etag and must reach the version unchanged.
  g.etag = "\"{X},3\"";
  g.folder = true;
  // The name keeps a document's extension to show that being a folder wins over it.
  g.name = "x.docx";
  auto folder = Item::FromGraph(g, "P");
  EXPECT_EQ(folder->ContentType(), fileprovider::kTypeFolder);
  EXPECT_EQ(folder->DocumentSize(), 7);  // Graph's folder size is kept
  EXPECT_EQ(folder->ItemVersion().content, g.etag);
  EXPECT_EQ(folder->ItemVersion().metadata, g.etag);
  auto root = Item::Root("Team Files");
  EXPECT_EQ(root->Identifier(), fileprovider::kRootContainer);
  EXPECT_EQ(root->Parent(), fileprovider::kRootContainer);
  EXPECT_TRUE(root->IsFolder());
}

TEST(Item, ContentTypesByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"report.docx", "org.openxmlformats.wordprocessingml.document"},
      {"REPORT.DOCX", "org.openxmlformats.wordprocessingml.document"},
      {"sheet.xlsx", "org.openxmlformats.spreadsheetml.sheet"},
      {"a.b.pdf", "com.adobe.pdf"},
      {"notes", "public.data"},
      {"archive.unknownext", "public.data"},
      {".hidden", "public.data"},
      {"trailing.", "public.data"},
      {"photo.JPG", "public.jpeg"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeForName(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace velmora::extension
