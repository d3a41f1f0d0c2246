// The connection lease, statements, transactions and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "database/database.h"
#include "testing/self_process.h"
#include "testing/temp_dir.h"

namespace vira::database {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vira::testing::TempDir;

const Context kBg = Context::Background();

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open(kBg, tmp_ / "vira.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec(kBg, "CREATE TABLE t (k TEXT PRIMARY KEY, i INTEGER, b BLOB)"));
  }

  int64_t Count() {
    auto rows = db_->Query(kBg, "SELECT COUNT(*) FROM t");
    EXPECT_TRUE(rows && rows->Next().value_or(false));
    return rows ? (*rows)->Int64(0).value_or(-1) : -1;
  }

  TempDir tmp_;
  std::unique_ptr<DB> db_;
};

TEST_F(LeaseTest, BindsAndReadsEachType) {
  const std::vector<unsigned char> empty;
  ASSERT_TRUE(db_->Exec(kBg, "INSERT INTO t VALUES (?, ?, ?)", {"a", int64_t{1} << 40, empty}));
  ASSERT_TRUE(db_->Exec(kBg, "INSERT INTO t VALUES (?, ?, ?)", {std::string("b"), std::nullopt, std::nullopt}));

  auto rows = db_->Query(kBg, "SELECT k, i, b FROM t ORDER BY k");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next().value());
  EXPECT_EQ((*rows)->Int64(1).value(), int64_t{1} << 40);
  // An empty blob is a value, not NULL.
  EXPECT_FALSE((*rows)->IsNull(2));
  EXPECT_TRUE((*rows)->Blob(2).value().empty());
  ASSERT_TRUE(rows->Next().value());
  EXPECT_EQ((*rows)->OptionalText(1).value(), std::nullopt);
  EXPECT_EQ((*rows)->Int64(1).error().message(), "scan column i: want integer, got NULL");
  EXPECT_EQ((*rows)->Text(0).value(), "b");
  EXPECT_EQ((*rows)->Int64(0).error().message(), "scan column k: want integer, got text");
  EXPECT_EQ((*rows)->Int64(3).error().message(), "scan column 3: out of range of 3 columns");
  EXPECT_FALSE(rows->Next().value());
}

TEST_F(LeaseTest, ReusedStatementsStartAfresh) {
  ASSERT_TRUE(db_->Exec(kBg, "INSERT INTO t (k, i) VALUES ('a', 1), ('b', 2), ('c', 3)"));
  const char* kSql = "SELECT k FROM t WHERE i >= ? ORDER BY k";
  auto conn = db_->Acquire(kBg);
  ASSERT_TRUE(conn);
  {
    auto first = conn->Query(kSql, {2});
    ASSERT_TRUE(first && first->Step().value());
    EXPECT_EQ(first->Text(0).value(), "b");
    // The same text while the first is still open: a statement of its own.
    auto second = conn->Query(kSql, {1});
    ASSERT_TRUE(second && second->Step().value());
    EXPECT_EQ(second->Text(0).value(), "a");
    ASSERT_TRUE(first->Step().value());
    EXPECT_EQ(first->Text(0).value(), "c");
  }  // both left half read
  auto again = conn->Prepare(kSql);
  ASSERT_TRUE(again);
  // No binding carried over: NULL matches nothing.
  EXPECT_FALSE(again->Step().value());
  ASSERT_TRUE(again->Bind({3}));
  ASSERT_TRUE(again->Step().value());
  EXPECT_EQ(again->Text(0).value(), "c");
}

TEST_F(LeaseTest, StatementErrors) {
  struct Case {
    std::string sql;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"SELEC 1", {}, "near \"SELEC\": syntax error"},
      {"SELECT 1; SELECT 2", {}, "prepare: more than one statement"},
      {"SELECT ?", {}, "bind: statement takes 1 parameters, got 0"},
      {"INSERT INTO t (k) VALUES ('x'), ('x')", {}, "UNIQUE constraint failed: t.k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = db_->Exec(kBg, c.sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(Count(), 0);
  EXPECT_TRUE(db_->Exec(kBg, "SELECT 1;  \n"));
}

TEST_F(LeaseTest, TransactionsEndOnEveryWayOut) {
  {
    auto conn = db_->Acquire(kBg);
    ASSERT_TRUE(conn);
    auto tx = conn->BeginImmediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->Exec("INSERT INTO t (k) VALUES ('dropped')"));
  }  // neither committed nor rolled back explicitly
  EXPECT_EQ(Count(), 0);
  {
    auto conn = db_->Acquire(kBg);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec("BEGIN"));  // no Tx guard: the lease itself must not pass it on
    ASSERT_TRUE(conn->Exec("INSERT INTO t (k) VALUES ('dropped')"));
  }
  EXPECT_EQ(Count(), 0);
  {
    auto conn = db_->Acquire(kBg);
    ASSERT_TRUE(conn);
    auto tx = conn->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->Exec("INSERT INTO t (k) VALUES ('kept')"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(conn->Changes(), 1);
  }
  EXPECT_EQ(Count(), 1);
}

TEST_F(LeaseTest, OneCallerAtATime) {
  std::optional<Rows> rows;
  {
    auto query = db_->Query(kBg, "SELECT 1");
    ASSERT_TRUE(query);
    rows.emplace(std::move(*query));
  }
  // The open rows hold the connection: a caller with a deadline gives up.
  auto waiting = ContextSource::WithTimeout(kBg, 50ms);
  auto conn = db_->Acquire(waiting.context());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrDeadlineExceeded));

  // A caller without one waits until the rows are closed.
  auto later = std::async(std::launch::async, [&] { return db_->Exec(kBg, "INSERT INTO t (k) VALUES ('x')"); });
  EXPECT_EQ(later.wait_for(20ms), std::future_status::timeout);
  rows.reset();
  ASSERT_TRUE(later.get());

  // A waiting caller stops when cancelled.
  auto held = db_->Acquire(kBg);
  ASSERT_TRUE(held);
  ContextSource cancel(kBg);
  auto blocked = std::async(std::launch::async, [&] { return db_->Acquire(cancel.context()); });
  cancel.Cancel();
  auto result = blocked.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled));
}

TEST_F(LeaseTest, CancellationStopsRunningAndWaitingStatements) {
  // A statement that never ends on its own.
  const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c";
  {
    auto deadline = ContextSource::WithTimeout(kBg, 50ms);
    auto r = db_->Exec(deadline.context(), kEndless);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  }
  {
    ContextSource cancel(kBg);
    auto running = std::async(std::launch::async, [&] { return db_->Exec(cancel.context(), kEndless); });
    std::this_thread::sleep_for(20ms);
    cancel.Cancel();
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  }
  {
    ContextSource cancel(kBg);
    cancel.Cancel();
    auto r = db_->Exec(cancel.context(), "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  }

  // A second connection (as another process would) holds the write lock; a
  // writer here waits for it, and stops waiting when cancelled, long before
  // the busy timeout would end the wait.
  auto other = Connect(kBg, tmp_ / "vira.db");
  ASSERT_TRUE(other);
  auto other_conn = (*other)->Acquire(kBg);
  ASSERT_TRUE(other_conn);
  auto other_tx = other_conn->BeginImmediate();
  ASSERT_TRUE(other_tx);

  ContextSource cancel(kBg);
  auto waiting = std::async(std::launch::async, [&] {
    auto conn = db_->Acquire(cancel.context());
    if (!conn) return Result<void>(Fail(conn.error()));
    auto tx = conn->BeginImmediate();
    if (!tx) return Result<void>(Fail(tx.error()));
    return tx->Commit();
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  cancel.Cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();

  // Without cancellation the writer gets the lock once the other lets go.
  auto writer = std::async(std::launch::async, [&] { return db_->Exec(kBg, "INSERT INTO t (k) VALUES ('w')"); });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  other_tx->Rollback();
  auto w = writer.get();
  EXPECT_TRUE(w) << w.error().message();
}

TEST_F(LeaseTest, CloseEndsTheHandle) {
  ASSERT_TRUE(db_->Close());
  ASSERT_TRUE(db_->Close());
  auto conn = db_->Acquire(kBg);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "database is closed");
}

// A child's part: opens the database and closes it again; its exit code.
int OpenAndClose(const std::string& path) {
  auto db = Open(Context::Background(), path);
  if (!db) {
    fprintf(stderr, "child: %s\n", db.error().message().c_str());
    return 1;
  }
  return (*db)->Close() ? 0 : 2;
}

constexpr int kChildren = 4;

#ifdef _WIN32
// Windows has no fork: each child is this program again, running
// ConcurrencyChild.OpensTheDatabase.
constexpr char kGateVariable[] = "VIRA_DATABASE_CHILD_GATE";
constexpr char kPathVariable[] = "VIRA_DATABASE_CHILD_PATH";

TEST(ConcurrencyChild, OpensTheDatabase) {
  const char* gate = std::getenv(kGateVariable);
  if (gate == nullptr || *gate == '\0')
    GTEST_SKIP() << "runs only as a child of Concurrency.ProcessesOpeningANewDatabaseTogether";
  if (!vira::testing::StartGate::WaitAt(gate)) std::_Exit(1);
  std::_Exit(OpenAndClose(std::getenv(kPathVariable)));
}

// The children's exit codes; they start their work at the same moment.
std::vector<int> OpenTogether(const std::string& path) {
  vira::testing::StartGate gate;
  vira::testing::SetEnv(kGateVariable, gate.name());
  vira::testing::SetEnv(kPathVariable, path);
  std::vector<std::unique_ptr<vira::testing::SelfTestProcess>> running;
  for (int i = 0; i < kChildren; ++i)
    running.push_back(std::make_unique<vira::testing::SelfTestProcess>("ConcurrencyChild.OpensTheDatabase"));
  vira::testing::SetEnv(kGateVariable, "");
  gate.Open();
  std::vector<int> codes;
  for (auto& child : running) codes.push_back(child->Wait());
  return codes;
}
#else
// The children's exit codes (-1 for a signal); they start their work at the
// same moment, when the pipe's end reaches them.
std::vector<int> OpenTogether(const std::string& path) {
  std::vector<pid_t> children;
  int go[2];
  if (::pipe(go) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      break;
    }
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // start together
      ::_exit(OpenAndClose(path));
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases every child at once
  std::vector<int> codes;
  for (pid_t pid : children) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}
#endif

// Several processes opening one new database at once all get it migrated,
// and the migration runs once.
TEST(Concurrency, ProcessesOpeningANewDatabaseTogether) {
  TempDir tmp;
  const std::string path = tmp / "vira.db";
  for (int code : OpenTogether(path)) EXPECT_EQ(code, 0);
  auto db = Open(kBg, path);
  ASSERT_TRUE(db) << db.error().message();
  auto rows = (*db)->Query(kBg, "SELECT COUNT(*) FROM schema_migrations");
  ASSERT_TRUE(rows && rows->Next().value_or(false));
  EXPECT_EQ((*rows)->Int64(0).value(), 1);
}

}  // namespace
}  // namespace vira::database
