// ExtractTarGzip against GNU tar unpacking the same archive.
//
// Reproduce (Release build, on the file system that will hold the data):
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target bench_extract
//   build-release/bench/extract/bench_extract [--dir /var/tmp] [--reps 5]
//
// A generated site of several thousand files in a few hundred directories
// (HTML-like text of many sizes, style and script files, some binary files)
// is packed once with `tar --format=gnu -b1 -czf` (blocking factor 1, so the
// archive ends at its end marker as release archives must). Each variant is
// then timed as the median of --reps runs into a fresh directory:
// ExtractTarGzip, `tar -xzf`, and `tar -xzf` followed by `sync -f` (because
// ExtractTarGzip flushes what it wrote before it returns). Before every run
// the previous output is removed and everything is synced, untimed, so no
// run pays for another's write-back. The archive stays in the page cache.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common.h"
#include "archive/extract.h"
#include "base/context.h"

namespace {

namespace fs = std::filesystem;
using vira::bench::Die;
using vira::bench::Median;
using vira::bench::Shell;

constexpr int kDirectories = 300;
constexpr int kFiles = 6000;

class Random {
 public:
  explicit Random(uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }
  // Sizes spread evenly on a log scale between lo and hi.
  size_t LogSize(size_t lo, size_t hi) {
    double u = static_cast<double>(Next() % 1000000) / 1e6;
    return static_cast<size_t>(std::exp(std::log(lo) + u * (std::log(hi) - std::log(lo))));
  }

 private:
  uint64_t x_;
};

// Text that compresses like a site's HTML: words from a vocabulary, tags.
std::string Text(Random& rng, const std::vector<std::string>& words, size_t size) {
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += "<p class=\"c" + std::to_string(rng.Next() % 20) + "\">";
    for (int i = 0, n = 5 + static_cast<int>(rng.Next() % 40); i < n; ++i) {
      out += words[rng.Next() % words.size()];
      out += ' ';
    }
    out += "</p>\n";
  }
  out.resize(size);
  return out;
}

std::string Binary(Random& rng, size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng.Next());
  return out;
}

void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) Die("write " + path);
  std::fclose(f);
}

// Returns the total size of the files written.
size_t GenerateSite(const std::string& root) {
  Random rng(42);
  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    for (int j = 0, n = 2 + static_cast<int>(rng.Next() % 9); j < n; ++j) w += static_cast<char>('a' + rng.Next() % 26);
    words.push_back(w);
  }
  std::vector<std::string> dirs;
  for (int d = 0; d < kDirectories; ++d) {
    dirs.push_back(root + "/section" + std::to_string(d % 12) + "/page-" + std::to_string(d));
    fs::create_directories(dirs.back());
  }
  size_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string& dir = dirs[rng.Next() % dirs.size()];
    uint64_t kind = rng.Next() % 100;
    std::string data;
    std::string name = dir + "/file-" + std::to_string(i);
    if (kind < 75) {
      data = Text(rng, words, rng.LogSize(512, 40 << 10));
      name += ".html";
    } else if (kind < 95) {
      data = Text(rng, words, rng.LogSize(1 << 10, 64 << 10));
      name += kind % 2 ? ".css" : ".js";
    } else {
      data = Binary(rng, rng.LogSize(2 << 10, 96 << 10));
      name += ".bin";
    }
    WriteFile(name, data);
    total += data.size();
  }
  return total;
}

long PeakRSSKiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const vira::bench::Options options = vira::bench::ParseOptions("bench_extract", argc, argv);
  const std::string scratch = vira::bench::MakeScratch(options, "extract");
  const std::string src = scratch + "/site", archive = scratch + "/site.tar.gz", out = scratch + "/out";

  const size_t unpacked = GenerateSite(src);
  Shell("tar --format=gnu -b1 -czf '" + archive + "' -C '" + src + "' .");
  fs::remove_all(src);
  const auto compressed = fs::file_size(archive);

  const vira::archive::ExtractLimits limits{
      .FileBytes = 1 << 30,
      .UnpackedBytes = int64_t{1} << 40,
      .Entries = 1000000,
      .CompressionRatioThresholdBytes = 1 << 30,
      .MaxCompressionRatio = 1000,
  };
  auto reset = [&] {
    fs::remove_all(out);
    ::sync();
  };
  auto reset_for_tar = [&] {
    reset();
    fs::create_directory(out);
  };
  const std::string tar = "tar -xzf '" + archive + "' -C '" + out + "'";
  Shell("cat '" + archive + "' > /dev/null");  // into the page cache

  long rss_before = PeakRSSKiB();
  double vira = Median(options.reps, reset, [&] {
    auto done = vira::archive::ExtractTarGzip(vira::Context::Background(), archive, out, limits);
    if (!done) Die("ExtractTarGzip: " + done.error().message());
  });
  long rss_growth = PeakRSSKiB() - rss_before;
  double gnu = Median(options.reps, reset_for_tar, [&] { Shell(tar); });
  double gnu_sync = Median(options.reps, reset_for_tar, [&] { Shell(tar + " && sync -f '" + out + "'"); });

  std::printf("bench_extract in %s (median of %d runs)\n", options.dir.c_str(), options.reps);
  std::printf("archive: %d files in %d directories, %.1f MiB unpacked, %.1f MiB compressed\n", kFiles, kDirectories,
              unpacked / 1048576.0, compressed / 1048576.0);
  std::printf("  ExtractTarGzip               %8.3f s\n", vira);
  std::printf("  tar -xzf                     %8.3f s   vira/tar %.2f\n", gnu, vira / gnu);
  std::printf("  tar -xzf + sync -f           %8.3f s   vira/tar %.2f\n", gnu_sync, vira / gnu_sync);
  std::printf("  peak memory growth during ExtractTarGzip: %ld KiB\n", rss_growth);
  vira::bench::RemoveScratch();
  return 0;
}
