// Which entries of a built site a deploy publishes: its dot-files stay out.
#include "client/site_filter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/tree_archive.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace vira::client {
namespace {

using vira::testing::TempDir;

// Dot-files stay out (and are named once, at their top-most path), but for
// the top-level .well-known/ and the paths included on purpose.
TEST(DotfileFilterTest, LeavesOutDotPathsButWellKnownAndIncluded) {
  TempDir site;
  for (const char* dir : {".git/objects", ".well-known/.hidden", "posts/.drafts", "blog/.well-known", ".config/sub"})
    std::filesystem::create_directories(site / dir);
  for (const char* file :
       {"index.html", ".git/config", ".git/objects/ab", ".env.local", ".htpasswd", ".well-known/security.txt",
        ".well-known/.hidden/x", "posts/a.html", "posts/.DS_Store", "posts/.drafts/b.html", "blog/.well-known/c",
        ".nojekyll", ".config/sub/.keep", ".config/sub/y"})
    ASSERT_TRUE(vira::testing::WriteFileText(site / file, "x"));
  // A link inside a directory left out is never looked at (where the host
  // can make one; the rest holds either way).
  (void)vira::testing::MakeSymlinkOrSkipReason("/etc/hostname", site / ".git/link");

  DotfileFilter filter({".nojekyll", "./.config/sub/"});
  auto entries = archive::ListTree(site.path(), [&](const std::string& p, bool d) { return filter.LeaveOut(p, d); });
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> kept;
  for (const archive::TreeEntry& e : *entries) kept.push_back(e.Path);
  EXPECT_EQ(kept, (std::vector<std::string>{".config", ".config/sub", ".config/sub/.keep", ".config/sub/y", ".nojekyll",
                                            ".well-known", ".well-known/security.txt", "blog", "index.html", "posts",
                                            "posts/a.html"}));
  EXPECT_EQ(filter.LeftOut(), (std::vector<std::string>{".env.local", ".git/", ".htpasswd", ".well-known/.hidden/",
                                                        "blog/.well-known/", "posts/.DS_Store", "posts/.drafts/"}));
  EXPECT_TRUE(filter.CheckIncluded());

  DotfileFilter missing({".htaccess"});
  ASSERT_TRUE(archive::ListTree(site.path(), [&](const std::string& p, bool d) { return missing.LeaveOut(p, d); }));
  auto checked = missing.CheckIncluded();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "--include-dotfile .htaccess: not in the site");
}

}  // namespace
}  // namespace vira::client
