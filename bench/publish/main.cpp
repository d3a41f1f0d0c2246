// Service::Publish of a whole release against the plain tools doing the same
// checks and the same unpacking by hand.
//
// Reproduce (Release build, on the file system that will hold the data):
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target bench_publish
//   build-release/bench/publish/bench_publish [--dir /var/tmp] [--reps 5]
//
// Two generated releases, each a site packed with `tar --format=gnu -b1
// -czf` (HTML, style and script text, some fonts and images) and a set of
// content-addressed assets already in the data directory's store, named by
// the manifest: "small" (1,500 files, 100 assets) and "large" (8,000 files
// half as large again, 400 assets). Per release, medians of --reps runs:
//   Publish    the whole pipeline: the multipart body streamed from the
//              archive file, spooling with hash and fsync, extraction with
//              its syncfs, hashing of every asset, manifest, row, switch
//   reference  `sha256sum` of the archive and of every asset, then
//              `tar -xzf` of the archive into a fresh directory
//   + sync     the reference followed by `sync -f` of what tar wrote
// Before every run the previous run's writes are flushed (`sync`, untimed);
// archive and assets stay in the page cache. Peak memory: one Publish of each
// release in a child process of its own (ru_maxrss from wait4), beside an
// idle child forked at the same point as the baseline.
//
// Then retention: a release of 50,000 small files ("many") published again
// and again into a service that keeps one release, so every timed publish
// also removes a release of the same size, against `sha256sum` + `tar
// -xzf` + `sync -f` of the same archive. Min, median and max: every run
// counts. Between runs (untimed) the previous removal is let finish and
// everything flushed, as between deploys.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../common.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/io.h"
#include "database/database.h"
#include "platform/fd.h"
#include "release/service.h"
#include "release/upload_spool.h"
#include "rideroru/rideroru.h"
#include "token/token.h"

namespace {

namespace fs = std::filesystem;
using vira::Context;
using vira::bench::Die;

constexpr const char* kBoundary = "vira-bench-7c1d3e";

struct Workload {
  const char* name;
  int files;
  int directories;
  int assets;
  double file_scale;  // multiplies the typical file size
};
constexpr Workload kWorkloads[] = {{"small", 1500, 75, 100, 1.0}, {"large", 8000, 400, 400, 1.5}};
constexpr Workload kRetentionWorkload = {"many", 50000, 500, 0, 0.2};

// Content that compresses like a built site: words of a fixed vocabulary in
// markup for the text files, incompressible bytes for fonts and images.
class Content {
 public:
  explicit Content(uint64_t seed) : rng_(seed) {
    const char* syllables[] = {"ra", "ze", "vo", "lin", "ka", "mu", "te", "so", "pri", "dal", "en", "or", "qui", "sta"};
    std::uniform_int_distribution<int> pick(0, 13), length(1, 4);
    for (int i = 0; i < 3000; ++i) {
      std::string word;
      for (int n = length(rng_); n > 0; --n) word += syllables[pick(rng_)];
      vocabulary_.push_back(word);
    }
  }

  // A size drawn around `median` bytes with a long tail, at least 64.
  size_t Size(double median) {
    return std::max<size_t>(64, static_cast<size_t>(std::lognormal_distribution<double>(std::log(median), 0.9)(rng_)));
  }

  std::string Text(size_t size) {
    std::uniform_int_distribution<size_t> word(0, vocabulary_.size() - 1), run(4, 30);
    std::string out = "<!doctype html><main>\n";
    while (out.size() < size) {
      out += "<p>";
      for (size_t n = run(rng_); n > 0; --n) out += vocabulary_[word(rng_)] + " ";
      out += "</p>\n";
    }
    out.resize(size);
    return out;
  }

  std::string Bytes(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
      uint64_t v = rng_();
      std::memcpy(out.data() + i, &v, std::min<size_t>(8, size - i));
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> vocabulary_;
};

void WriteBytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) Die("write " + path);
}

// One release ready to upload: its archive on disk, the framing around it,
// and its assets already stored.
struct Upload {
  std::string archive;
  int64_t archive_size = 0;
  double unpacked_mib = 0;
  double asset_mib = 0;
  std::string asset_list;  // a file naming every asset, one a line
  std::string head, tail;  // the body before and after the archive bytes
};

// Progress on standard error: generating and flushing take longer than the
// timed runs.
void Progress(const std::string& what) {
  static const auto start = std::chrono::steady_clock::now();
  std::fprintf(stderr, "[%6.1f s] %s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), what.c_str());
}

Upload Prepare(const Workload& w, const std::string& scratch, const vira::rideroru::Layout& layout) {
  Progress(std::string("generating the ") + w.name + " release");
  Upload u;
  Content content(w.files);
  const std::string site = scratch + "/" + w.name + "-site";
  size_t unpacked = 0;
  for (int i = 0; i < w.files; ++i) {
    std::string dir = site + "/section-" + std::to_string(i % 8) + "/part-" + std::to_string(i % w.directories);
    fs::create_directories(dir);
    std::string data, name = dir + "/item-" + std::to_string(i);
    if (i % 20 == 7) {
      data = content.Bytes(content.Size(w.file_scale * (16 << 10)));
      name += i % 40 == 7 ? ".woff2" : ".png";
    } else if (i % 5 == 1) {
      data = content.Text(content.Size(w.file_scale * (6 << 10)));
      name += i % 2 ? ".css" : ".js";
    } else {
      data = content.Text(content.Size(w.file_scale * (5 << 10)));
      name += ".html";
    }
    WriteBytes(name, data);
    unpacked += data.size();
  }
  u.unpacked_mib = unpacked / 1048576.0;
  u.archive = scratch + "/" + w.name + ".tar.gz";
  vira::bench::Shell("tar --format=gnu -b1 -czf '" + u.archive + "' -C '" + site + "' .");
  fs::remove_all(site);
  u.archive_size = static_cast<int64_t>(fs::file_size(u.archive));
  std::ifstream archive_in(u.archive, std::ios::binary);
  const std::string archive_sha = vira::Sha256Hex(std::string(std::istreambuf_iterator<char>(archive_in), {}));

  const char* extensions[] = {"png", "webp", "jpg", "woff2", "pdf"};
  std::vector<std::pair<std::string, std::string>> assets;  // key, manifest entry
  std::string list;
  size_t asset_bytes = 0;
  for (int i = 0; i < w.assets; ++i) {
    std::string data = content.Bytes(content.Size(64 << 10));
    std::string hash = vira::Sha256Hex(data), ext = extensions[i % 5];
    std::string key = hash.substr(0, 2) + "/" + hash + "." + ext;
    fs::create_directories(layout.Assets + "/" + hash.substr(0, 2));
    WriteBytes(layout.Assets + "/" + key, data);
    list += layout.Assets + "/" + key + "\n";
    asset_bytes += data.size();
    assets.emplace_back(key, "{\"key\":\"" + key + "\",\"sha256\":\"" + hash + "\",\"extension\":\"" + ext +
                                 "\",\"size\":" + std::to_string(data.size()) + "}");
  }
  u.asset_mib = asset_bytes / 1048576.0;
  u.asset_list = scratch + "/" + w.name + "-assets.txt";
  WriteBytes(u.asset_list, list);
  std::sort(assets.begin(), assets.end());
  std::string manifest = "{\"schemaVersion\":1,\"assets\":[";
  for (size_t i = 0; i < assets.size(); ++i) manifest += (i ? "," : "") + assets[i].second;
  manifest += "]}";
  const std::string metadata =
      "{\"schemaVersion\":1,\"blogCommit\":\"" + std::string(40, 'a') + "\",\"themeCommits\":{\"paper\":\"" +
      std::string(40, 'b') + "\"},\"razVersion\":\"1.0.0\",\"buildDurationMs\":1000,\"dirty\":false," +
      "\"manifestSha256\":\"" + vira::Sha256Hex(manifest) + "\",\"manifestSize\":" + std::to_string(manifest.size()) +
      ",\"archiveSha256\":\"" + archive_sha + "\",\"archiveSize\":" + std::to_string(u.archive_size) + "}";

  auto part = [](const char* name, const char* type) {
    return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\nContent-Type: {}\r\n\r\n", kBoundary,
                       name, type);
  };
  u.head = part("metadata", "application/json") + metadata + "\r\n" + part("manifest", "application/json") + manifest +
           "\r\n" + part("archive", "application/gzip");
  u.tail = fmt::format("\r\n--{}--\r\n", kBoundary);
  return u;
}

// The request body: the framing held in memory, the archive streamed from
// its file, as a connection would hand it over.
class BodyReader final : public vira::Reader {
 public:
  explicit BodyReader(const Upload& u) : u_(u), archive_(::open(u.archive.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!archive_.valid()) Die("open " + u.archive);
  }

  vira::Result<size_t> Read(std::span<char> buf) override {
    if (at_ < u_.head.size()) return Copy(u_.head, buf);
    if (!archive_done_) {
      VIRA_TRY(size_t n, vira::platform::FdReader(archive_.get()).Read(buf));
      if (n > 0) return n;
      archive_done_ = true;
      at_ = 0;
    }
    return Copy(u_.tail, buf);
  }

 private:
  size_t Copy(const std::string& text, std::span<char> buf) {
    size_t n = std::min(buf.size(), text.size() - std::min(at_, text.size()));
    text.copy(buf.data(), n, at_);
    at_ += n;
    return n;
  }

  const Upload& u_;
  vira::platform::UniqueFd archive_;
  size_t at_ = 0;
  bool archive_done_ = false;
};

class BenchRequest final : public vira::release::PublishRequest {
 public:
  explicit BenchRequest(const Upload& u)
      : body_(u), length_(static_cast<int64_t>(u.head.size() + u.tail.size()) + u.archive_size) {}
  std::string ContentType() const override { return fmt::format("multipart/form-data; boundary={}", kBoundary); }
  int64_t ContentLength() const override { return length_; }
  vira::Reader& Body() override { return body_; }

 private:
  BodyReader body_;
  int64_t length_;
};

std::unique_ptr<vira::release::Service> OpenService(const vira::rideroru::Layout& layout,
                                                    std::unique_ptr<vira::database::DB>* db,
                                                    int64_t keep_releases = 1000) {
  auto opened = vira::database::Open(Context::Background(), layout.Database);
  if (!opened) Die("open database: " + opened.error().message());
  *db = std::move(*opened);
  vira::release::Limits limits{.RequestBytes = int64_t{1} << 34,
                               .MetadataBytes = 1 << 16,
                               .ManifestBytes = 1 << 24,
                               .ManifestAssets = 100000,
                               .FileBytes = 1 << 30,
                               .UnpackedBytes = int64_t{1} << 36,
                               .Entries = 1000000,
                               .CompressionRatioThreshold = 1 << 30,
                               .MaxCompressionRatio = 1000};
  vira::release::ServiceOptions options;
  options.Layout = layout;
  options.VIRAVersion = "bench";
  options.Limits = limits;
  // By default no retention inside the timed runs: the reference deletes
  // nothing either.
  options.KeepReleases = keep_releases;
  return vira::release::NewService(vira::release::NewRepository(db->get()), std::move(options));
}

void PublishOnce(vira::release::Service& service, const Upload& u) {
  BenchRequest request(u);
  vira::token::Token token;
  token.Name = "bench";
  auto published = service.Publish(Context::Background(), &request, token);
  if (!published) Die("publish: " + published.error().message());
}

// Peak resident memory of a child process that runs `work`, in KiB.
long ChildPeakKiB(const std::function<void()>& work) {
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("child failed");
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const vira::bench::Options options = vira::bench::ParseOptions("bench_publish", argc, argv);
  const std::string scratch = vira::bench::MakeScratch(options, "publish");
  const std::string data = scratch + "/data", out = scratch + "/out";
  if (auto r = vira::rideroru::EnsureRoot(data); !r) Die(r.error().message());
  const vira::rideroru::Layout layout = vira::rideroru::ResolveLayout(data);
  if (auto r = vira::rideroru::CreateDirectories(layout); !r) Die(r.error().message());

  std::vector<Upload> uploads;
  for (const Workload& w : kWorkloads) uploads.push_back(Prepare(w, scratch, layout));

  // Memory first, while this process has no database handle to pass on.
  Progress("peak memory of one Publish per release");
  long idle_kib = ChildPeakKiB([] {});
  std::vector<long> peak_kib;
  for (const Upload& u : uploads)
    peak_kib.push_back(ChildPeakKiB([&] {
      std::unique_ptr<vira::database::DB> db;
      PublishOnce(*OpenService(layout, &db), u);
    }));

  std::unique_ptr<vira::database::DB> db;
  auto service = OpenService(layout, &db);
  std::printf("bench_publish in %s (median of %d runs)\n", options.dir.c_str(), options.reps);
  for (size_t i = 0; i < uploads.size(); ++i) {
    const Upload& u = uploads[i];
    const Workload& w = kWorkloads[i];
    Progress(std::string("timing the ") + w.name + " release");
    vira::bench::Shell("cat '" + u.archive + "' > /dev/null && xargs -a '" + u.asset_list + "' cat > /dev/null");
    auto flush = [] { ::sync(); };
    auto fresh_out = [&] {
      fs::remove_all(out);
      fs::create_directory(out);
      ::sync();
    };
    const std::string reference = "sha256sum '" + u.archive + "' > /dev/null && xargs -a '" + u.asset_list +
                                  "' sha256sum > /dev/null && tar -xzf '" + u.archive + "' -C '" + out + "'";
    double publish = vira::bench::Median(options.reps, flush, [&] { PublishOnce(*service, u); });
    double plain = vira::bench::Median(options.reps, fresh_out, [&] { vira::bench::Shell(reference); });
    double synced = vira::bench::Median(options.reps, fresh_out,
                                        [&] { vira::bench::Shell(reference + " && sync -f '" + out + "'"); });

    std::printf(
        "%s: %d files, %.1f MiB unpacked, archive %.1f MiB; %d assets, "
        "%.1f MiB\n",
        w.name, w.files, u.unpacked_mib, u.archive_size / 1048576.0, w.assets, u.asset_mib);
    std::printf("  Publish                          %8.3f s\n", publish);
    std::printf("  sha256sum + tar -xzf             %8.3f s   Publish/reference %.2f\n", plain, publish / plain);
    std::printf("  sha256sum + tar -xzf + sync -f   %8.3f s   Publish/reference %.2f\n", synced, publish / synced);
    std::printf("  peak RSS of one Publish          %8ld KiB (idle child %ld KiB)\n", peak_kib[i], idle_kib);
  }
  service.reset();
  db.reset();

  // Retention at size, in a data directory of its own.
  const std::string many_data = scratch + "/data-many";
  if (auto r = vira::rideroru::EnsureRoot(many_data); !r) Die(r.error().message());
  const vira::rideroru::Layout many_layout = vira::rideroru::ResolveLayout(many_data);
  if (auto r = vira::rideroru::CreateDirectories(many_layout); !r) Die(r.error().message());
  const Upload many = Prepare(kRetentionWorkload, scratch, many_layout);
  service = OpenService(many_layout, &db, 1);
  Progress("filling retention: two publishes of the many-files release");
  PublishOnce(*service, many);
  PublishOnce(*service, many);
  auto settle = [&] {
    service->TEST_WaitForRemovals();
    ::sync();
  };
  std::vector<double> with_removal, reference;
  Progress("timing publishes that each remove a release of the same size");
  for (int i = 0; i < options.reps; ++i) {
    settle();
    with_removal.push_back(vira::bench::Seconds([&] { PublishOnce(*service, many); }));
  }
  settle();
  for (int i = 0; i < options.reps; ++i) {
    fs::remove_all(out);
    fs::create_directory(out);
    ::sync();
    reference.push_back(vira::bench::Seconds([&] {
      vira::bench::Shell("sha256sum '" + many.archive + "' > /dev/null && tar -xzf '" + many.archive + "' -C '" + out +
                         "' && sync -f '" + out + "'");
    }));
  }
  std::sort(with_removal.begin(), with_removal.end());
  std::sort(reference.begin(), reference.end());
  const double ref_median = reference[reference.size() / 2];
  std::printf("many: %d files, %.1f MiB unpacked, archive %.1f MiB; keepReleases 1\n", kRetentionWorkload.files,
              many.unpacked_mib, many.archive_size / 1048576.0);
  std::printf("  Publish removing a release        min %.3f  median %.3f  max %.3f s\n", with_removal.front(),
              with_removal[with_removal.size() / 2], with_removal.back());
  std::printf("  sha256sum + tar -xzf + sync -f    min %.3f  median %.3f  max %.3f s\n", reference.front(), ref_median,
              reference.back());
  std::printf("  Publish/reference                 median %.2f  worst run/median reference %.2f\n",
              with_removal[with_removal.size() / 2] / ref_median, with_removal.back() / ref_median);
  service.reset();
  db.reset();
  vira::bench::RemoveScratch();
  return 0;
}
