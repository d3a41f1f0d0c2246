// Load generators for the whole-service benchmark (bench/run drives them;
// bench/http_load/README.md says how to run each by hand).
//
//   bench_http_load put-assets --addr IP:PORT --token-file FILE
//                   [--count 10000] [--size 20480] [--conns 8] [--seed 1]
//   bench_http_load local-assets --dir DIR [--count ...] [--size ...] [--conns ...] [--seed ...]
//                   [--group-syncfs]
//   bench_http_load load --addr IP:PORT --path PATH [--path PATH ...] [--method HEAD]
//                   [--token-file FILE] [--conns 64] [--seconds 5]
//
// put-assets: the bodies are made and hashed before the clock starts
// (distinct for each seed, so a new seed uploads only new assets); each
// connection thread takes the next asset and PUTs it to
// /api/v1/assets/<sha256>.png over its keep-alive connection; every answer
// must be 201.
// local-assets: the same bodies, and the same threads doing by hand what a
// durable store must do for each: hash, write a temporary file, flush it,
// rename it into its shard directory, flush the directory. The disk's
// ceiling for this work, with no HTTP and no lock. With --group-syncfs the
// two flushes of each asset give way to one syncfs(2) shared by every asset
// written while the previous one ran (group commit): what batching across
// uploads could reach.
// load: a closed loop of one request at a time per connection for a fixed
// time, timing every request; every answer must be 200. With several paths
// each connection takes them in turn, starting at its own. It exists beside
// wrk because wrk cannot read answers to HEAD that carry a Content-Length.
//
// Each prints one JSON line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "connection.h"

namespace {

using vira::bench::Connection;
using vira::bench::Die;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string addr;
  std::string token;
  std::string dir;
  std::string method = "GET";
  std::vector<std::string> paths;
  int count = 10000;
  int size = 20480;
  int conns = 8;
  double seconds = 5;
  uint64_t seed = 1;
  bool group_syncfs = false;
};

Options Parse(int argc, char** argv) {
  if (argc < 2) Die("usage: bench_http_load put-assets|local-assets|load [options]");
  Options o;
  o.mode = argv[1];
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) Die(std::string("missing value for ") + argv[i]);
    return argv[++i];
  };
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--addr") {
      o.addr = value(i);
    } else if (arg == "--token-file") {
      std::ifstream in(value(i));
      if (!std::getline(in, o.token) || o.token.empty()) Die("cannot read the token file");
    } else if (arg == "--dir") {
      o.dir = value(i);
    } else if (arg == "--method") {
      o.method = value(i);
    } else if (arg == "--path") {
      o.paths.push_back(value(i));
    } else if (arg == "--count") {
      o.count = std::atoi(value(i).c_str());
    } else if (arg == "--size") {
      o.size = std::atoi(value(i).c_str());
    } else if (arg == "--conns") {
      o.conns = std::atoi(value(i).c_str());
    } else if (arg == "--seconds") {
      o.seconds = std::atof(value(i).c_str());
    } else if (arg == "--group-syncfs") {
      o.group_syncfs = true;
    } else if (arg == "--seed") {
      o.seed = std::strtoull(value(i).c_str(), nullptr, 10);
    } else {
      Die("unknown argument " + arg);
    }
  }
  if (o.count <= 0 || o.size <= 0 || o.conns <= 0 || o.seconds <= 0)
    Die("--count, --size, --conns and --seconds must be positive");
  bool needs_addr = o.mode == "put-assets" || o.mode == "load";
  if (needs_addr && o.addr.empty()) Die(o.mode + " needs --addr");
  if (o.mode == "put-assets" && o.token.empty()) Die("put-assets needs --token-file");
  if (o.mode == "local-assets" && o.dir.empty()) Die("local-assets needs --dir");
  if (o.mode == "load" && o.paths.empty()) Die("load needs --path");
  return o;
}

// Runs body on conns threads and returns the elapsed seconds.
double RunThreads(int conns, const std::function<void(int)>& body) {
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) threads.emplace_back(body, c);
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Asset {
  std::string body;
  std::string hash;
};

// splitmix64: fast, and different seeds give unrelated streams.
uint64_t Next(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::vector<Asset> MakeAssets(const Options& o) {
  std::vector<Asset> assets(o.count);
  uint64_t state = o.seed * 0x100000001b3ULL;
  for (auto& a : assets) {
    a.body.resize(o.size);
    for (size_t i = 0; i < a.body.size(); i += 8) {
      uint64_t r = Next(state);
      std::memcpy(a.body.data() + i, &r, std::min<size_t>(8, a.body.size() - i));
    }
    a.hash = vira::Sha256Hex(a.body);
  }
  return assets;
}

void PrintRate(int count, double seconds) {
  std::printf("{\"count\":%d,\"seconds\":%.6f,\"rate\":%.1f}\n", count, seconds, count / seconds);
}

void PutAssets(const Options& o) {
  std::vector<Asset> assets = MakeAssets(o);
  std::atomic<int> next{0};
  double seconds = RunThreads(o.conns, [&](int) {
    Connection conn(o.addr);
    for (int i; (i = next.fetch_add(1)) < o.count;) {
      const Asset& a = assets[i];
      std::string head =
          "PUT /api/v1/assets/" + a.hash + ".png HTTP/1.1\r\nHost: " + o.addr + "\r\nAuthorization: Bearer " + o.token +
          "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
      int status = conn.RoundTrip(head, a.body, false);
      if (status != 201) Die("PUT " + a.hash + " answered " + std::to_string(status));
    }
  });
  PrintRate(o.count, seconds);
}

void Check(bool ok, const char* what, const std::string& path) {
  if (!ok) Die(std::string(what) + " " + path + ": " + std::strerror(errno));
}

void SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(fd >= 0, "open", path);
  Check(::fsync(fd) == 0, "fsync", path);
  ::close(fd);
}

// Leader/follower group commit: a caller waits for a syncfs that started
// after its own writes; whoever finds none running starts the next one.
class GroupSyncfs {
 public:
  explicit GroupSyncfs(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    Check(fd_ >= 0, "open", dir);
  }
  ~GroupSyncfs() { ::close(fd_); }

  void Sync() {
    std::unique_lock lock(mu_);
    uint64_t mine = started_ + 1;  // the running one, if any, may miss my writes
    while (finished_ < mine) {
      if (running_) {
        done_.wait(lock);
        continue;
      }
      running_ = true;
      uint64_t number = ++started_;
      lock.unlock();
      Check(::syncfs(fd_) == 0, "syncfs", "");
      lock.lock();
      running_ = false;
      finished_ = number;
      done_.notify_all();
    }
  }

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  uint64_t started_ = 0, finished_ = 0;
};

void LocalAssets(const Options& o) {
  std::vector<Asset> assets = MakeAssets(o);
  std::atomic<int> next{0};
  GroupSyncfs group(o.dir);
  double seconds = RunThreads(o.conns, [&](int) {
    for (int i; (i = next.fetch_add(1)) < o.count;) {
      const Asset& a = assets[i];
      if (vira::Sha256Hex(a.body) != a.hash) Die("hash drift");
      std::string shard = o.dir + "/" + a.hash.substr(0, 2);
      if (::mkdir(shard.c_str(), 0755) == 0 && !o.group_syncfs) SyncDir(o.dir);
      std::string temp = shard + "/." + a.hash + ".upload-" + std::to_string(i);
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      Check(fd >= 0, "open", temp);
      Check(::write(fd, a.body.data(), a.body.size()) == static_cast<ssize_t>(a.body.size()), "write", temp);
      if (!o.group_syncfs) Check(::fsync(fd) == 0, "fsync", temp);
      Check(::fchmod(fd, 0644) == 0, "fchmod", temp);
      Check(::close(fd) == 0, "close", temp);
      std::string final_path = shard + "/" + a.hash + ".png";
      Check(::rename(temp.c_str(), final_path.c_str()) == 0, "rename", temp);
      if (o.group_syncfs) {
        group.Sync();
      } else {
        SyncDir(shard);
      }
    }
  });
  PrintRate(o.count, seconds);
}

void Load(const Options& o) {
  std::vector<std::string> heads;
  for (const auto& path : o.paths) {
    std::string head = o.method + " " + path + " HTTP/1.1\r\nHost: " + o.addr + "\r\n";
    if (!o.token.empty()) head += "Authorization: Bearer " + o.token + "\r\n";
    heads.push_back(head + "\r\n");
  }
  bool head_request = o.method == "HEAD";
  auto deadline = Clock::now() + std::chrono::duration<double>(o.seconds);
  std::vector<std::vector<uint32_t>> latencies(o.conns);  // microseconds, per thread
  double seconds = RunThreads(o.conns, [&](int c) {
    Connection conn(o.addr);
    auto& mine = latencies[c];
    mine.reserve(1 << 16);
    size_t next = static_cast<size_t>(c);
    for (auto start = Clock::now(); start < deadline;) {
      size_t i = next++ % heads.size();
      int status = conn.RoundTrip(heads[i], "", head_request);
      if (status != 200) Die(o.method + " " + o.paths[i] + " answered " + std::to_string(status));
      auto end = Clock::now();
      mine.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
      start = end;
    }
  });
  std::vector<uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) Die("no request finished");
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  std::printf(
      "{\"requests\":%zu,\"seconds\":%.6f,\"rate\":%.1f,\"p50_us\":%u,\"p90_us\":%u,\"p99_us\":%u,\"max_us\":%u}\n",
      all.size(), seconds, all.size() / seconds, at(0.50), at(0.90), at(0.99), all.back());
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (o.mode == "put-assets") {
    PutAssets(o);
  } else if (o.mode == "local-assets") {
    LocalAssets(o);
  } else if (o.mode == "load") {
    Load(o);
  } else {
    Die("unknown mode " + o.mode);
  }
  return 0;
}
