// Release uploads for the publish tests: a real tar.gz, the metadata that
// describes it and a manifest, framed as one multipart/form-data body and
// handed to Service::Publish through a request over an in-memory body.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "platform/links.h"
#include "release/service.h"
#include "service_fixture.h"
#include "testing/archives.h"
#include "testing/multipart.h"
#include "token/token.h"

namespace vira::release::testing {

// The shared helpers (archives, multipart bodies, files) under one name.
using namespace vira::testing;  // NOLINT(google-build-using-namespace)

inline const std::string kCommit(40, 'c');

// The metadata document that describes manifest and archive truthfully;
// `changes` replaces members by raw JSON values.
inline std::string MetadataFor(const std::string& manifest, const std::string& archive,
                               const std::map<std::string, std::string>& changes = {}) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"schemaVersion", "1"},
      {"blogCommit", "\"" + kCommit + "\""},
      {"themeCommits", "{\"paper\":\"" + std::string(40, 'd') + "\"}"},
      {"razVersion", "\"1.4.2\""},
      {"buildDurationMs", "1234"},
      {"dirty", "true"},
      {"dirtySources", "[\"content/a.md\",\"content/b.md\"]"},
      {"manifestSha256", "\"" + Sha256Hex(manifest) + "\""},
      {"manifestSize", std::to_string(manifest.size())},
      {"archiveSha256", "\"" + Sha256Hex(archive) + "\""},
      {"archiveSize", std::to_string(archive.size())},
  };
  std::string out = "{";
  for (const auto& [name, value] : members) {
    auto changed = changes.find(name);
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + (changed == changes.end() ? value : changed->second);
  }
  return out + "}";
}

// The three parts of an upload in the order the protocol wants.
inline std::vector<FormPart> UploadParts(const std::string& manifest, const std::string& archive) {
  return {{"metadata", "application/json", MetadataFor(manifest, archive)},
          {"manifest", "application/json", manifest},
          {"archive", "application/gzip", archive}};
}

inline std::string FormContentType() { return "multipart/form-data; boundary=\"" + std::string(kBoundary) + "\""; }

// An upload request over any body reader; counts the body bytes read.
class TestRequest final : public PublishRequest {
 public:
  TestRequest(std::string content_type, int64_t content_length, std::unique_ptr<Reader> body)
      : content_type_(std::move(content_type)), content_length_(content_length), body_(std::move(body)) {}

  // A form-data body with its length declared, or not (-1).
  static std::unique_ptr<TestRequest> Form(std::string body, bool declare_length = true) {
    int64_t length = declare_length ? static_cast<int64_t>(body.size()) : -1;
    return std::make_unique<TestRequest>(FormContentType(), length, std::make_unique<StringReader>(std::move(body)));
  }

  std::string ContentType() const override { return content_type_; }
  int64_t ContentLength() const override { return content_length_; }
  Reader& Body() override { return counter_; }

  int64_t bytes_read() const { return counter_.count; }

 private:
  struct Counter final : Reader {
    explicit Counter(Reader& r) : inner(r) {}
    Result<size_t> Read(std::span<char> buf) override {
      auto n = inner.Read(buf);
      if (n) count += static_cast<int64_t>(*n);
      return n;
    }
    Reader& inner;
    int64_t count = 0;
  };

  std::string content_type_;
  int64_t content_length_;
  std::unique_ptr<Reader> body_;
  Counter counter_{*body_};
};

// Packs these files (path -> content; "<dir>" makes a directory) with GNU
// tar as a release archive (blocking factor 1, so it ends at the end marker)
// and returns its bytes. Windows has no GNU tar to count on: there the same
// members are written in-process (tar_recipes.h), parent directories first.
inline std::string ArchiveOf(const std::map<std::string, std::string>& files) {
#ifdef _WIN32
  std::map<std::string, std::string> members = files;
  for (const auto& [path, content] : files)
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      members[path.substr(0, slash)] = "<dir>";
  boost::json::array entries{boost::json::object{{"name", "./"}, {"type", "dir"}}};
  for (const auto& [path, content] : members) {
    if (content == "<dir>") {
      entries.push_back(boost::json::object{{"name", "./" + path}, {"type", "dir"}});
    } else {
      entries.push_back(boost::json::object{{"name", "./" + path}, {"data", content}});
    }
  }
  return tar_recipe::FileBytes(boost::json::object{{"entries", std::move(entries)}});
#else
  vira::testing::TempDir dir;
  const std::string root = dir / "site";
  std::filesystem::create_directories(root);
  for (const auto& [path, content] : files) {
    if (content == "<dir>") {
      std::filesystem::create_directories(root + "/" + path);
    } else {
      std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
      vira::testing::WriteFileText(root + "/" + path, content);
    }
  }
  if (RunCommand({"tar", "--format=gnu", "-b1", "-czf", dir / "site.tar.gz", "-C", root, "."}) != 0)
    throw std::runtime_error("tar failed");
  return vira::testing::ReadFileText(dir / "site.tar.gz");
#endif
}

// The site every publish test uploads unless it needs another.
inline const std::map<std::string, std::string> kSite = {
    {"index.html", "<h1>hello</h1>"}, {"css", "<dir>"}, {"css/site.css", "body{margin:0}"}};

// A service fixture that publishes: a fixed clock whose calls are counted (a
// release ID is drawn only through it) and the names of what is on disk.
class PublishFixture : public ServiceFixture {
 protected:
  static void SetUpTestSuite() { site_archive_ = new std::string(ArchiveOf(kSite)); }
  static void TearDownTestSuite() {
    delete site_archive_;
    site_archive_ = nullptr;
  }

  void SetUp() override {
    ServiceFixture::SetUp();
    // 2026-03-04T05:06:07.891Z: the fraction must not reach CreatedAt.
    options().Now = [this] {
      ++clock_calls_;
      return SystemTime(std::chrono::milliseconds(1772600767891));
    };
    token_.Name = "ci deploy";
  }

  const std::string& site_archive() const { return *site_archive_; }

  // The manifest naming these contents as .png assets with their true sizes.
  static std::string ManifestOf(const std::vector<std::string>& contents) {
    std::vector<std::pair<std::string, int64_t>> assets;
    for (const auto& content : contents) {
      std::string hash = Sha256Hex(content);
      assets.emplace_back(hash.substr(0, 2) + "/" + hash + ".png", static_cast<int64_t>(content.size()));
    }
    std::sort(assets.begin(), assets.end());
    return ManifestFor(assets);
  }

  Result<PublishResult> Publish(TestRequest& request, const Context& ctx = Context::Background()) {
    return service_->Publish(ctx, &request, token_);
  }
  Result<PublishResult> Publish(const std::vector<FormPart>& parts) {
    auto request = TestRequest::Form(FormBody(parts));
    return Publish(*request);
  }

  // Every path below releases/ and manifests/ with its content, and where
  // `current` points: what a failed publish must leave as it found it.
  std::map<std::string, std::string> DiskState() const {
    std::map<std::string, std::string> state;
    for (const auto& [dir, prefix] : {std::pair{layout_.Releases, "releases/"}, {layout_.Manifests, "manifests/"}})
      for (const auto& [path, content] : ReadTree(dir)) state[prefix + path] = content;
    auto current = platform::ReadLink(layout_.Root + "/current");
    state["current"] = current ? *current : "";
    return state;
  }

  token::Token token_;
  std::atomic<int> clock_calls_ = 0;
  static inline std::string* site_archive_ = nullptr;
};

}  // namespace vira::release::testing
