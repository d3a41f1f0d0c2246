// Put throughput against the plain tools doing the same work by hand.
//
// Reproduce (Release build, on the file system that will hold the data):
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target bench_asset_put
//   build-release/bench/asset_put/bench_asset_put [--dir /var/tmp] [--reps 5]
//
// Two workloads, each timed as the median of --reps runs in one process:
// one asset of 64 MiB, and 10,000 assets of 20 KiB. The reference is what a
// client-side shell would do to hash and place the same bytes:
// `sha256sum` over the files then `cp` of them; a second reference adds
// `sync` of the copies, since Put flushes every asset before it commits.
// The sources stay in the page cache for all runs, so both sides read from
// memory. Peak memory growth across the 64 MiB Puts shows that bodies are
// streamed, not buffered.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../common.h"
#include "asset/store.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/io.h"
#include "platform/fd.h"

namespace {

namespace fs = std::filesystem;
using vira::Context;
using vira::bench::Die;
using vira::bench::Median;
using vira::bench::Shell;

constexpr size_t kLargeBytes = 64u << 20;
constexpr int kSmallCount = 10000;
constexpr size_t kSmallBytes = 20u << 10;

// Deterministic, incompressible-looking bytes (xorshift64).
void WriteData(const std::string& path, size_t size, uint64_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) Die("create " + path);
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t done = 0; done < size;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    size_t n = std::min(size - done, block.size() * sizeof(uint64_t));
    if (std::fwrite(block.data(), 1, n, f) != n) Die("write " + path);
    done += n;
  }
  std::fclose(f);
}

std::string KeyOfFile(const std::string& path) {
  vira::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  vira::platform::FdReader reader(fd.get());
  vira::Sha256 sha;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = reader.Read(buf);
    if (!n) Die("read " + path);
    if (*n == 0) break;
    sha.Update(std::string_view(buf.data(), *n));
  }
  std::string hash = sha.FinalHex();
  return hash.substr(0, 2) + "/" + hash + ".pdf";
}

void PutFile(const vira::asset::Store& store, const std::string& path, const std::string& key) {
  vira::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) Die("open " + path);
  vira::platform::FdReader body(fd.get());
  auto put = store.Put(Context::Background(), key, &body);
  if (!put) Die("put " + key + ": " + put.error().message());
  if (!put->Created) Die("put " + key + ": not created");
}

long PeakRSSKiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void Report(const char* title, double put, double copy, double copy_sync) {
  std::printf("%s\n", title);
  std::printf("  vira Put                     %8.3f s\n", put);
  std::printf("  sha256sum + cp               %8.3f s   Put/reference %.2f\n", copy, put / copy);
  std::printf("  sha256sum + cp + sync        %8.3f s   Put/reference %.2f\n", copy_sync, put / copy_sync);
}

}  // namespace

int main(int argc, char** argv) {
  const vira::bench::Options options = vira::bench::ParseOptions("bench_asset_put", argc, argv);
  const int reps = options.reps;
  const std::string scratch = vira::bench::MakeScratch(options, "asset");
  const std::string src = scratch + "/src", out = scratch + "/out", root = scratch + "/store";
  for (const auto& dir : {src, src + "/small", out, root}) fs::create_directories(dir);
  auto store = vira::asset::NewStore(root, kLargeBytes);
  if (!store) Die(store.error().message());

  // One 64 MiB asset.
  const std::string large = src + "/large.bin";
  WriteData(large, kLargeBytes, 1);
  const std::string large_key = KeyOfFile(large);
  auto clear_out = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
  };
  auto clear_store = [&] {
    fs::remove_all(root);
    fs::create_directories(root);
  };
  const std::string large_copy = "sha256sum '" + large + "' >/dev/null && cp '" + large + "' '" + out + "/'";
  const std::string large_copy_sync = large_copy + " && sync '" + out + "/large.bin'";
  Shell(large_copy);  // warms the page cache and checks the tools exist
  long rss_before = PeakRSSKiB();
  double put_large = Median(reps, clear_store, [&] { PutFile(*store, large, large_key); });
  long rss_growth = PeakRSSKiB() - rss_before;
  double copy_large = Median(reps, clear_out, [&] { Shell(large_copy); });
  double copy_sync_large = Median(reps, clear_out, [&] { Shell(large_copy_sync); });

  // 10,000 assets of 20 KiB.
  std::vector<std::pair<std::string, std::string>> smalls;  // path, key
  for (int i = 0; i < kSmallCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/small/%05d.bin", i);
    smalls.emplace_back(src + name, "");
    WriteData(smalls.back().first, kSmallBytes, 1000 + i);
    smalls.back().second = KeyOfFile(smalls.back().first);
  }
  const std::string small_copy = "cd '" + src + "/small' && sha256sum -- * >/dev/null && cp -- * '" + out + "/'";
  const std::string small_copy_sync = small_copy + " && cd '" + out + "' && sync -- *";
  Shell(small_copy);
  int small_reps = std::max(1, reps / 2);
  double put_small = Median(small_reps, clear_store, [&] {
    for (const auto& [path, key] : smalls) PutFile(*store, path, key);
  });
  double copy_small = Median(small_reps, clear_out, [&] { Shell(small_copy); });
  double copy_sync_small = Median(small_reps, clear_out, [&] { Shell(small_copy_sync); });

  std::printf("bench_asset_put in %s (median of %d runs; %d for the small assets)\n", options.dir.c_str(), reps,
              small_reps);
  Report("one asset of 64 MiB", put_large, copy_large, copy_sync_large);
  std::printf("  peak memory growth over the Puts: %ld KiB\n", rss_growth);
  Report("10,000 assets of 20 KiB", put_small, copy_small, copy_sync_small);
  vira::bench::RemoveScratch();
  return 0;
}
