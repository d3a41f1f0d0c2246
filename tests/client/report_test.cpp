// What the client commands print from the service's answers.
#include "client/report.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace vira::client {
namespace {

// The fields of a listing come from the service; none may reach the
// terminal as a command (ESC, BEL, CR, C1).
TEST(ReportTest, ReleaseFieldsAreEscaped) {
  ReleaseList list;
  // The ID opens with ESC and closes with BEL, and the release below carries the same one. That
  // match is what earns its row the "* " mark, so the mark and the escaping are checked together.
  list.CurrentID = "r\x1b]0;x\x07";
  ReleaseInfo r;
  r.ID = list.CurrentID;
  r.CreatedAt = "2026\r\x1b[2J";
  // U+009B is a C1 control that takes two bytes in UTF-8, c2 9b. It gets a search of its own
  // further down because the loop there compares single chars.
  r.BlogCommit = "\u009b31mabc";
  r.TokenName = "ci\x1b[8m";
  list.Releases.push_back(r);
  std::string table = ReleasesTable(list);
  // Newline is not among the forbidden bytes, since the table itself ends its rows with it.
  for (char control : {'\x1b', '\x07', '\r'}) EXPECT_EQ(table.find(control), std::string::npos) << table;
  EXPECT_EQ(table.find("\xc2\x9b"), std::string::npos) << table;
  EXPECT_NE(table.find("* r\\x1b]0;x\\a "), std::string::npos) << table;
  EXPECT_NE(table.find("2026\\r\\x1b[2J"), std::string::npos) << table;
  EXPECT_NE(table.find("\\u009b31mabc"), std::string::npos) << table;
  EXPECT_NE(table.find("ci\\x1b[8m"), std::string::npos) << table;

  DeployResult published;
  published.Published = true;
  published.ReleaseID = "id\x1b[2J";
  std::string summary = DeploySummary(published, false, 0);
  EXPECT_EQ(summary.find('\x1b'), std::string::npos) << summary;
  EXPECT_NE(summary.find("published release id\\x1b[2J\n"), std::string::npos) << summary;
}

TEST(ReportTest, PreviewsAreSaidToBeNotLive) {
  DeployResult r;
  r.Published = true;
  r.Preview = true;
  r.ReleaseID = "20260112T100213Z-3fa9c1";
  r.PreviewURL = "https://blog.example/?vira-preview=20260112T100213Z-3fa9c1";
  std::string summary = DeploySummary(r, false, 0);
  // One search spans all three lines, so their order and that nothing stands between them are
  // checked too.
  EXPECT_NE(summary.find("published preview 20260112T100213Z-3fa9c1: stored, not live\n"
                         "preview: https://blog.example/?vira-preview=20260112T100213Z-3fa9c1\n"
                         "make it live: vira releases activate 20260112T100213Z-3fa9c1\n"),
            std::string::npos)
      << summary;
  std::string json = DeployJSON(r, false, 0);
  EXPECT_NE(json.find(R"("preview":true,"previewUrl":"https://blog.example/?vira-preview=)"), std::string::npos)
      << json;

  ReleaseList list;
  list.CurrentID = "b";
  // Only the first element spells out std::pair: the braced ones have no type to deduce from and
  // take it from there.
  for (auto [id, preview] : {std::pair{"a", true}, {"b", false}, {"c", false}}) {
    ReleaseInfo info;
    info.ID = id;
    info.Preview = preview;
    list.Releases.push_back(info);
  }
  std::string table = ReleasesTable(list);
  // The leading newline ties each mark to the start of its row: p for a preview, * for the current
  // release, two spaces for the rest.
  EXPECT_NE(table.find("\np a "), std::string::npos) << table;
  EXPECT_NE(table.find("\n* b "), std::string::npos) << table;
  EXPECT_NE(table.find("\n  c "), std::string::npos) << table;
  EXPECT_NE(table.find("p preview (never live"), std::string::npos) << table;
}

// The JSON the client prints: the serializer escapes C0 controls, and the
// rest a terminal obeys (DEL, C1) is escaped too; the document is the same.
TEST(ReportTest, JSONOutputEscapesWhatTheSerializerLeaves) {
  DeployResult r;
  r.Published = true;
  r.ReleaseID = "id\x1b[2J\u009b31m\x7f\xc3\xa9";
  std::string text = DeployJSON(r, false, 0);
  // The last piece is an ordinary literal because a raw string would not turn \xc3\xa9 into bytes.
  // Those two bytes are a printable letter and must come through unescaped.
  EXPECT_NE(text.find(R"("releaseId":"id\u001b[2J\u009b31m\u007f)"
                      "\xc3\xa9\""),
            std::string::npos)
      << text;
  for (std::string_view raw : {"\x1b", "\xc2\x9b", "\x7f"}) EXPECT_EQ(text.find(raw), std::string::npos) << text;
  EXPECT_EQ(EscapeControlsInJSON(R"({"a":"\u00e9 x"})"), R"({"a":"\u00e9 x"})");
}

}  // namespace
}  // namespace vira::client
