// Token commands in several processes at once on one new data directory.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "testing/self_process.h"
#include "testing/temp_dir.h"
#include "token/store.h"

namespace vira::token {
namespace {

// Exit codes of a child.
constexpr int kCreated = 0;
constexpr int kNotAdmin = 3;
constexpr int kNameTaken = 4;

// Opens the database (new to all of them), then creates one token, as a
// token command does; the child's exit code.
int CreateOneToken(const std::string& db_path, const std::string& name, const Permission& permission) {
  auto db = database::Open(Context::Background(), db_path);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    return 1;
  }
  auto created = NewStore(**db).Create(Context::Background(), name, permission);
  int code = kCreated;
  if (!created) {
    code = Is(created.error(), ErrFirstTokenNotAdmin) ? kNotAdmin
           : Is(created.error(), ErrTokenNameExists)  ? kNameTaken
                                                      : 1;
    if (code == 1) std::fprintf(stderr, "create %s: %s\n", name.c_str(), created.error().message().c_str());
  }
  return (*db)->Close() ? code : 2;
}

struct Child {
  std::string name;
  Permission permission;
};

#ifdef _WIN32
// Windows has no fork: each child is this program again, running
// ConcurrencyChild.CreatesOneToken with its part in the environment.
constexpr char kGateVariable[] = "VIRA_TOKEN_CHILD_GATE";
constexpr char kDBVariable[] = "VIRA_TOKEN_CHILD_DB";
constexpr char kNameVariable[] = "VIRA_TOKEN_CHILD_NAME";
constexpr char kPermissionVariable[] = "VIRA_TOKEN_CHILD_PERMISSION";

TEST(ConcurrencyChild, CreatesOneToken) {
  const char* gate = std::getenv(kGateVariable);
  if (gate == nullptr || *gate == '\0')
    GTEST_SKIP() << "runs only as a child of Concurrency.ProcessesCreatingTheFirstTokenTogether";
  if (!vira::testing::StartGate::WaitAt(gate)) std::_Exit(1);
  std::_Exit(CreateOneToken(std::getenv(kDBVariable), std::getenv(kNameVariable),
                            Permission(std::getenv(kPermissionVariable))));
}

// Runs the children together; their exit codes in the children's order.
std::vector<int> RunTogether(const std::string& db_path, const std::vector<Child>& children) {
  vira::testing::StartGate gate;
  vira::testing::SetEnv(kGateVariable, gate.name());
  vira::testing::SetEnv(kDBVariable, db_path);
  std::vector<std::unique_ptr<vira::testing::SelfTestProcess>> running;
  for (const Child& child : children) {
    vira::testing::SetEnv(kNameVariable, child.name);
    vira::testing::SetEnv(kPermissionVariable, child.permission.text());
    running.push_back(std::make_unique<vira::testing::SelfTestProcess>("ConcurrencyChild.CreatesOneToken"));
  }
  vira::testing::SetEnv(kGateVariable, "");
  gate.Open();  // every child's wait ends now
  std::vector<int> codes;
  for (auto& child : running) codes.push_back(child->Wait());
  return codes;
}
#else
// All children start at the same moment: each waits for the end of the
// pipe.
pid_t StartChild(const int start[2], const std::string& db_path, const Child& child) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(start[1]);  // or the read below never sees the end
  char c;
  (void)!::read(start[0], &c, 1);
  ::_exit(CreateOneToken(db_path, child.name, child.permission));
}

// Runs the children together; their exit codes in the children's order.
std::vector<int> RunTogether(const std::string& db_path, const std::vector<Child>& children) {
  int start[2];
  EXPECT_EQ(::pipe(start), 0);
  std::vector<pid_t> pids;
  for (const Child& child : children) pids.push_back(StartChild(start, db_path, child));
  ::close(start[0]);
  ::close(start[1]);  // every child's read returns now
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}
#endif

TEST(Concurrency, ProcessesCreatingTheFirstTokenTogether) {
  struct Case {
    const char* name;
    std::vector<Child> children;
  };
  const Case cases[] = {
      {"one name, all admin", {{"root", kAdmin}, {"root", kAdmin}, {"root", kAdmin}, {"root", kAdmin}}},
      {"one admin among deployers",
       {{"ci-1", kDeploy}, {"root", kAdmin}, {"ci-2", kDeploy}, {"ci-3", kDeploy}, {"ci-4", kDeploy}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vira::testing::TempDir tmp;
    const std::string path = tmp / "vira.db";
    std::vector<int> codes = RunTogether(path, c.children);

    int created = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
      const Child& child = c.children[i];
      SCOPED_TRACE(child.name);
      EXPECT_TRUE(codes[i] == kCreated || codes[i] == kNotAdmin || codes[i] == kNameTaken) << codes[i];
      created += codes[i] == kCreated;
      // An admin whose name nobody else wants always gets through.
      bool name_unique = std::count_if(c.children.begin(), c.children.end(),
                                       [&](const Child& other) { return other.name == child.name; }) == 1;
      if (child.permission == kAdmin && name_unique) {
        EXPECT_EQ(codes[i], kCreated);
      }
    }
    EXPECT_GE(created, 1);

    auto db = database::Open(Context::Background(), path);
    ASSERT_TRUE(db) << db.error().message();
    {
      auto check = (*db)->Query(Context::Background(), "PRAGMA integrity_check");
      ASSERT_TRUE(check && check->Next().value_or(false));
      EXPECT_EQ((*check)->Text(0).value(), "ok");
    }

    // Exactly one admin, inserted before any other token.
    {
      auto first = (*db)->Query(Context::Background(),
                                "SELECT permission, (SELECT COUNT(*) FROM tokens WHERE permission = 'admin'), "
                                "(SELECT COUNT(*) FROM tokens) FROM tokens ORDER BY rowid LIMIT 1");
      ASSERT_TRUE(first && first->Next().value_or(false));
      EXPECT_EQ((*first)->Text(0).value(), "admin");
      EXPECT_EQ((*first)->Int64(1).value(), 1);
      EXPECT_EQ((*first)->Int64(2).value(), created);
    }

    // Every process sealed its secret under the one key that won.
    Store store = NewStore(**db);
    auto tokens = store.List(Context::Background());
    ASSERT_TRUE(tokens);
    for (const Token& t : *tokens) {
      auto revealed = store.Reveal(Context::Background(), t.ID);
      ASSERT_TRUE(revealed) << revealed.error().message();
      EXPECT_TRUE(store.Authenticate(Context::Background(), revealed->Plaintext));
    }
  }
}

}  // namespace
}  // namespace vira::token
