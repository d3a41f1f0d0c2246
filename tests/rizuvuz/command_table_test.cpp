// The dispatch of the command table: every command help lists runs its own
// row's runner with its arguments, and a command without a runner is an
// unknown command, never a neighbour.
#include "rizuvuz/internal/command_table.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "base/io.h"
#include "testing/matchers.h"

namespace vira::rizuvuz::internal {
namespace {

using vira::testing::HasErrorMessage;
using vira::testing::IsOk;

struct Call {
  size_t row;
  std::vector<std::string> args;
};

std::vector<Call>& Calls() {
  static std::vector<Call> calls;
  return calls;
}

// One runner per row index, so that a call names the row whose runner ran.
template <size_t I>
Result<void> Record(const Context&, const Options&, const Invocation& invocation) {
  Calls().push_back({I, invocation.args});
  return Ok();
}

template <size_t... I>
constexpr std::array<Runner, sizeof...(I)> MakeRecorders(std::index_sequence<I...>) {
  return {&Record<I>...};
}
constexpr auto kRecorders = MakeRecorders(std::make_index_sequence<40>());

// vira's table with every runner replaced by its row's recorder.
std::vector<CommandRow> RecordingTable() {
  std::span<const CommandRow> real = Commands();
  EXPECT_LE(real.size(), kRecorders.size()) << "more rows than recorders: raise the count above";
  std::vector<CommandRow> table(real.begin(), real.end());
  for (size_t i = 0; i < table.size() && i < kRecorders.size(); ++i) table[i].run = kRecorders[i];
  return table;
}

std::vector<std::string> Words(const std::string& path) {
  std::vector<std::string> words;
  std::istringstream in(path);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

struct Outcome {
  Result<void> result;
  std::string out;
};

Outcome Execute(const std::vector<CommandRow>& table, const std::vector<std::string>& args) {
  StringWriter out;
  Options options;
  options.Stdout = &out;
  options.Stderr = &out;
  Calls().clear();
  auto result = ExecuteCommands(Context::Background(), args, options, table);
  return {std::move(result), out.str()};
}

// The commands a help text lists: "  name    summary" lines; flags start
// with "-", wrapped summaries with more blanks.
std::vector<std::string> ListedCommands(const std::string& help) {
  static const std::regex kLine(R"(^  ([a-z][a-z-]*)  +\S.*$)");
  std::vector<std::string> names;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) names.push_back(m[1]);
  }
  return names;
}

TEST(CommandTable, EveryCommandInTheHelpRunsItsOwnRunner) {
  const std::vector<CommandRow> table = RecordingTable();

  // Every command reachable through help, from vira's own.
  std::vector<std::string> listed = {""};
  for (std::deque<std::string> todo = {""}; !todo.empty(); todo.pop_front()) {
    std::vector<std::string> args = Words(todo.front());
    args.push_back("--help");
    Outcome help = Execute(table, args);
    ASSERT_THAT(help.result, IsOk());
    for (const std::string& name : ListedCommands(help.out)) {
      std::string path = todo.front().empty() ? name : todo.front() + " " + name;
      listed.push_back(path);
      todo.push_back(path);
    }
  }
  std::set<std::string> rows;
  for (const CommandRow& r : table) rows.insert(std::string(r.path));
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), rows) << "a row help does not list, or the reverse";
  EXPECT_GE(listed.size(), 16u);

  for (const std::string& path : listed) {
    SCOPED_TRACE("vira " + path);
    size_t row = 0;
    while (row < table.size() && table[row].path != path) ++row;
    ASSERT_LT(row, table.size());
    std::vector<std::string> args = Words(path);
    std::vector<std::string> positionals;
    for (size_t i = 0; i < table[row].min_args; ++i) positionals.push_back("arg" + std::to_string(i));
    args.insert(args.end(), positionals.begin(), positionals.end());

    Outcome run = Execute(table, args);
    EXPECT_THAT(run.result, IsOk());
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].row, row) << "ran the runner of vira " << table[Calls()[0].row].path;
    EXPECT_EQ(Calls()[0].args, positionals);
  }
}

// A command whose row has no runner is an unknown command; no other runner
// runs in its place (were it token revoke's, the command's argument would
// name a token to revoke).
TEST(CommandTable, ACommandWithoutARunnerIsUnknown) {
  for (const char* path : {"token revoke", "token reveal", "deploy", "gc", "releases"}) {
    SCOPED_TRACE(path);
    std::vector<CommandRow> table = RecordingTable();
    size_t row = 0;
    while (row < table.size() && table[row].path != path) ++row;
    ASSERT_LT(row, table.size());
    table[row].run = nullptr;

    std::vector<std::string> args = Words(path);
    for (size_t i = 0; i < table[row].min_args; ++i) args.push_back("x");
    Outcome run = Execute(table, args);
    EXPECT_THAT(run.result, HasErrorMessage("unknown command \"vira " + std::string(path) + "\""));
    EXPECT_TRUE(Calls().empty()) << "ran the runner of vira " << table[Calls()[0].row].path;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace vira::rizuvuz::internal
