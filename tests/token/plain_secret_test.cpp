// Rows whose secret is stored as plain text, as the tokens table's layout
// keeps it: they stay usable beside sealed ones.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/database.h"
#include "testing/temp_dir.h"
#include "token/store.h"

namespace vira::token {
namespace {

const Context kBg = Context::Background();

TEST(PlainStoredSecret, RevealAuthenticateRevoke) {
  vira::testing::TempDir tmp;
  auto db = database::Open(kBg, tmp / "vira.db");
  ASSERT_TRUE(db) << db.error().message();
  Store store(**db, Store::Options{});
  auto root = store.Create(kBg, "root", kAdmin);
  auto ci = store.Create(kBg, "ci", kDeploy);
  ASSERT_TRUE(root && ci);

  struct Case {
    std::string stored;  // token_plaintext of the "ci" row
    std::string want;    // the revealed secret, or the error message
  };
  const Case cases[] = {
      {ci->Plaintext, ci->Plaintext},  // plain, as the layout stores it
      {"not-a-secret", "token " + ci->Token.ID + " has an unreadable secret: unknown format"},
      {"vir_short", "token " + ci->Token.ID + " has an unreadable secret: unknown format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE((*db)->Exec(kBg, "UPDATE tokens SET token_plaintext = ? WHERE id = ?", {c.stored, ci->Token.ID}));
    auto revealed = store.Reveal(kBg, "ci");
    EXPECT_EQ(revealed ? revealed->Plaintext : revealed.error().message(), c.want);
  }

  // A plain row authenticates and revokes like any other, and the sealed
  // row beside it still opens.
  ASSERT_TRUE((*db)->Exec(kBg, "UPDATE tokens SET token_plaintext = ? WHERE id = ?", {ci->Plaintext, ci->Token.ID}));
  auto who = store.Authenticate(kBg, ci->Plaintext);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->ID, ci->Token.ID);
  ASSERT_TRUE(store.Revoke(kBg, "ci"));
  EXPECT_TRUE(Is(store.Reveal(kBg, "ci").error(), ErrTokenRevoked));
  EXPECT_FALSE(store.Authenticate(kBg, ci->Plaintext));
  auto sealed = store.Reveal(kBg, "root");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->Plaintext, root->Plaintext);
}

}  // namespace
}  // namespace vira::token
