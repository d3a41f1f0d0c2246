// What the client commands print from the service's answers.
#include "client/report.h"

#include <gtest/gtest.h>

#include <string>

namespace vira::client {
namespace {

// The fields of a listing come from the service; none may reach the
// terminal as a command (ESC, BEL, CR, C1).
TEST(ReportTest, ReleaseFieldsAreEscaped) {
  ReleaseList list;
  list.CurrentID = "r\x1b]0;x\x07";
  ReleaseInfo r;
  r.ID = list.CurrentID;
  r.CreatedAt = "2026\r\x1b[2J";
  r.BlogCommit = "\u009b31mabc";
  r.TokenName = "ci\x1b[8m";
  list.Releases.push_back(r);
  std::string table = ReleasesTable(list);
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

}  // namespace
}  // namespace vira::client
