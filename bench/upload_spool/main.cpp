// Reception of a large archive part: the multipart reader and spoolPart
// against hashing the same bytes in memory, which no reception can beat.
//
// Reproduce:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target bench_upload_spool
//   build-release/bench/upload_spool/bench_upload_spool [--dir /var/tmp] [--mib 128] [--reps 5]
//
// Two contents of --mib MiB: random bytes, and an adversarial one made only
// of near-delimiters (CR LF "--" and the boundary less its last character),
// which makes the scan stop and look as often as it can. Each variant is the
// median of --reps runs over a body held in memory and read in 64 KiB blocks:
//   sha256     SHA-256 of the content in 32 KiB blocks (the floor)
//   multipart  request limit + multipart reader + nextExpectedPart, content
//              read to its end block by block
//   spool      the same with spoolPart into --dir (write, hash, fsync)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "release/upload.h"
#include "release/upload_spool.h"

namespace {

namespace fs = std::filesystem;
using namespace vira;
using namespace vira::release;
using vira::mime::MultipartPart;
using vira::mime::MultipartReader;

constexpr std::string_view kBoundary = "vira-bench-0123456789abcdef0123456789abcdef";

class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view text) : text_(text) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), text_.size());
    std::memcpy(buf.data(), text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_upload_spool: %s\n", what.c_str());
  std::exit(1);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Time(int reps, const std::function<void()>& run) {
  std::vector<double> seconds;
  for (int i = 0; i < reps; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return Median(seconds);
}

std::string Body(const std::string& content) {
  std::string body = "--" + std::string(kBoundary) +
                     "\r\nContent-Disposition: form-data; name=\"archive\"\r\n"
                     "Content-Type: application/gzip\r\n\r\n";
  body += content;
  body += "\r\n--" + std::string(kBoundary) + "--\r\n";
  return body;
}

// Receives the archive part of body into `sink`, as publishing does.
int64_t Receive(const std::string& body, const std::function<int64_t(MultipartPart&)>& sink) {
  MemoryReader memory(body);
  requestLimitReader limited(memory, static_cast<int64_t>(body.size()));
  auto reader = MultipartReader::Open(limited, kBoundary);
  if (!reader) Die(reader.error().message());
  auto part = nextExpectedPart(**reader, "archive", "application/gzip");
  if (!part) Die(part.error().message());
  return sink(**part);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = fs::temp_directory_path().string();
  size_t mib = 128;
  int reps = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--mib") {
      mib = std::stoul(argv[i + 1]);
    } else if (flag == "--reps") {
      reps = std::stoi(argv[i + 1]);
    } else {
      Die("unknown flag " + flag);
    }
  }
  const size_t size = mib << 20;

  std::string random_content(size, '\0');
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t x = rng();
    std::memcpy(random_content.data() + i, &x, 8);
  }
  std::string near = "\r\n--" + std::string(kBoundary.substr(0, kBoundary.size() - 1));
  std::string adversarial;
  adversarial.reserve(size);
  while (adversarial.size() + near.size() <= size) adversarial += near;
  adversarial.resize(size, 'x');

  std::printf("%-12s %-10s %10s %10s\n", "content", "variant", "seconds", "MB/s");
  for (const auto& [name, content] : {std::pair{"random", &random_content}, std::pair{"adversarial", &adversarial}}) {
    std::string body = Body(*content);
    auto report = [&](const char* variant, double seconds) {
      std::printf("%-12s %-10s %10.3f %10.0f\n", name, variant, seconds, static_cast<double>(size) / seconds / 1e6);
    };
    report("sha256", Time(reps, [&] {
             Sha256 digest;
             for (size_t at = 0; at < content->size(); at += kCopyBlockBytes)
               digest.Update(std::string_view(*content).substr(at, kCopyBlockBytes));
             digest.Final();
           }));
    report("multipart", Time(reps, [&] {
             int64_t n = Receive(body, [](MultipartPart& part) {
               std::array<char, kCopyBlockBytes> block;
               int64_t copied = 0;
               for (;;) {
                 auto n = part.Read(block);
                 if (!n) Die(n.error().message());
                 if (*n == 0) return copied;
                 copied += static_cast<int64_t>(*n);
               }
             });
             if (n != static_cast<int64_t>(size)) Die("multipart: wrong size");
           }));
    report("spool", Time(reps, [&] {
             std::string path = dir + "/.bench-upload-spool.tar.gz";
             int64_t n = Receive(body, [&](MultipartPart& part) {
               auto spooled = spoolPart(Context::Background(), part, path);
               if (!spooled) Die(spooled.error().message());
               return spooled->size;
             });
             fs::remove(path);
             if (n != static_cast<int64_t>(size)) Die("spool: wrong size");
           }));
  }
}
