// Garbage collection at size: Service::GC as a dry run over a store of
// 100,000 assets, ten retained releases naming 20,000 of them each, against
// the walk it cannot avoid: `find` listing and stat-ing every stored file.
//
// Reproduce (Release build, on the file system that will hold the data):
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target bench_gc
//   build-release/bench/gc/bench_gc [--dir /var/tmp] [--reps 5]
//
// The releases are put in place by hand (row, manifest, directory), as
// retention left them; what collection reads is the same. Each release names
// a window of 20,000 keys moved on by 2,000 from the one before, so the ten
// together name 38,000 and the rest are garbage. Medians of --reps runs, the
// store in the page cache for both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common.h"
#include "base/context.h"
#include "base/crypto.h"
#include "database/database.h"
#include "release/documents.h"
#include "release/service.h"
#include "rideroru/rideroru.h"

namespace {

namespace fs = std::filesystem;
using vira::Context;
using vira::bench::Die;

constexpr int kAssets = 100000;
constexpr int kReleases = 10;
constexpr int kPerRelease = 20000;
constexpr int kStep = 2000;

void WriteBytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) Die("write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  const vira::bench::Options options = vira::bench::ParseOptions("bench_gc", argc, argv);
  const std::string scratch = vira::bench::MakeScratch(options, "gc");
  const std::string data = scratch + "/data";
  if (auto r = vira::rideroru::EnsureRoot(data); !r) Die(r.error().message());
  const vira::rideroru::Layout layout = vira::rideroru::ResolveLayout(data);
  if (auto r = vira::rideroru::CreateDirectories(layout); !r) Die(r.error().message());

  std::fprintf(stderr, "storing %d assets\n", kAssets);
  std::vector<std::string> keys, entries;
  for (int i = 0; i < kAssets; ++i) {
    std::string content = "asset " + std::to_string(i);
    std::string hash = vira::Sha256Hex(content);
    std::string key = hash.substr(0, 2) + "/" + hash + ".png";
    fs::create_directories(layout.Assets + "/" + hash.substr(0, 2));
    WriteBytes(layout.Assets + "/" + key, content);
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys)
    entries.push_back("{\"key\":\"" + key + "\",\"sha256\":\"" + key.substr(3, 64) +
                      "\",\"extension\":\"png\",\"size\":10}");

  auto opened = vira::database::Open(Context::Background(), layout.Database);
  if (!opened) Die("open database: " + opened.error().message());
  std::unique_ptr<vira::database::DB> db = std::move(*opened);
  vira::release::Repository repository = vira::release::NewRepository(db.get());
  std::fprintf(stderr, "recording %d releases of %d assets each\n", kReleases, kPerRelease);
  int64_t manifest_bytes = 0;
  for (int r = 0; r < kReleases; ++r) {
    std::string manifest = "{\"schemaVersion\":1,\"assets\":[";
    for (int i = 0; i < kPerRelease; ++i) manifest += (i ? "," : "") + entries[r * kStep + i];
    manifest += "]}";
    manifest_bytes += static_cast<int64_t>(manifest.size());
    vira::release::Release rel;
    rel.ID = "20260101T0000" + std::to_string(10 + r) + "Z-00000" + std::to_string(r);
    rel.CreatedAt = vira::SystemTime(std::chrono::seconds(1767225600 + r));
    rel.BlogCommit = std::string(40, 'a');
    rel.ThemeCommits = {{"paper", std::string(40, 'b')}};
    rel.ManifestSHA256 = vira::Sha256Hex(manifest);
    rel.ManifestSize = static_cast<int64_t>(manifest.size());
    fs::create_directories(layout.Releases + "/" + rel.ID);
    WriteBytes(layout.Manifests + "/" + rel.ID + ".json", manifest);
    if (auto c = repository.Create(Context::Background(), rel); !c) Die("insert release: " + c.error().message());
  }

  vira::release::ServiceOptions o;
  o.Layout = layout;
  o.VIRAVersion = "bench";
  o.Limits = {int64_t{1} << 30, 1 << 16, 1 << 24, kPerRelease, 1 << 30, int64_t{1} << 34, 100000, 1 << 30, 1000};
  o.KeepReleases = kReleases;
  auto service = vira::release::NewService(repository, std::move(o));

  auto warm = [&] { vira::bench::Shell("find '" + layout.Assets + "' -type f > /dev/null"); };
  int64_t candidates = 0;
  double gc = vira::bench::Median(options.reps, warm, [&] {
    auto r = service->GC(Context::Background(), true);
    if (!r) Die("gc: " + r.error().message());
    candidates = r->CandidateCount;
  });
  // The share of reading the retained manifests: parsing each strictly.
  std::vector<std::string> manifests;
  for (const auto& r : **repository.List(Context::Background())) {
    std::ifstream in(layout.Manifests + "/" + r.ID + ".json", std::ios::binary);
    manifests.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  double parse = vira::bench::Median(
      options.reps, [] {},
      [&] {
        for (const std::string& m : manifests)
          if (!vira::release::ParseManifest(m, kPerRelease)) Die("parse manifest");
      });
  double walk = vira::bench::Median(options.reps, warm, [&] {
    vira::bench::Shell("find '" + layout.Assets + "' -type f -printf '%s\\n' > /dev/null");
  });
  std::printf("bench_gc in %s (median of %d runs)\n", options.dir.c_str(), options.reps);
  std::printf("%d stored assets, %d retained releases of %d assets (%.1f MiB of manifests), %lld unreferenced\n",
              kAssets, kReleases, kPerRelease, manifest_bytes / 1048576.0, static_cast<long long>(candidates));
  std::printf("  GC dry run                         %8.3f s\n", gc);
  std::printf("  find -type f -printf %%s (stat)     %8.3f s   GC/walk %.2f\n", walk, gc / walk);
  std::printf("  of which parsing the manifests     %8.3f s\n", parse);
  service.reset();
  db.reset();
  vira::bench::RemoveScratch();
  return 0;
}
