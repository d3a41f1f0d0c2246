// Store::Authenticate per call on a store of 10,000 tokens: the work every
// API request does before anything else. See README.md for the command.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "token/store.h"

namespace {

using vira::Context;
using vira::database::DB;
using vira::token::Store;

constexpr int kTokens = 10000;

// One database for all runs: rows written in a single transaction (creating
// them through Store::Create would flush the log 10,000 times), each with the
// hash of a real secret, as Create writes it.
struct Fixture {
  std::string dir;
  std::unique_ptr<DB> db;
  std::unique_ptr<Store> store;
  std::vector<std::string> secrets;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vira-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    auto opened = vira::database::Open(Context::Background(), dir + "/vira.db");
    if (!opened) std::abort();
    db = std::move(*opened);
    auto conn = db->Acquire(Context::Background());
    auto tx = conn->BeginImmediate();
    for (int i = 0; i < kTokens; ++i) {
      std::string id = vira::token::GenerateID().value();
      std::string secret = vira::token::GenerateSecret().value();
      auto r = conn->Exec(
          "INSERT INTO tokens (id, name, permission, token_hash, token_plaintext, created_at) "
          "VALUES (?, ?, ?, ?, 'v1:unused', '2026-01-01T00:00:00Z')",
          {id, "token-" + std::to_string(i), i == 0 ? "admin" : "deploy", vira::token::HashSecret(secret)});
      if (!r) std::abort();
      secrets.push_back(std::move(secret));
    }
    if (!tx->Commit()) std::abort();
    store = std::make_unique<Store>(*db);
  }
  ~Fixture() {
    store.reset();
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AuthenticateActive(benchmark::State& state) {
  Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : state) {
    auto token = f.store->Authenticate(Context::Background(), f.secrets[i++ % f.secrets.size()]);
    if (!token) state.SkipWithError(token.error().message().c_str());
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_AuthenticateActive);

void BM_AuthenticateUnknown(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string unknown = vira::token::GenerateSecret().value();
  for (auto _ : state) {
    auto token = f.store->Authenticate(Context::Background(), unknown);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_AuthenticateUnknown);

void BM_AuthenticateMalformed(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto token = f.store->Authenticate(Context::Background(), "Bearer nonsense");
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_AuthenticateMalformed);

}  // namespace

BENCHMARK_MAIN();
