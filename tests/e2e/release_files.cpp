/*
 * Builds the parts of a release upload on disk and then phrases them as a request. WriteRelease
 * lays out the site tree, packs it with the system tar, writes the manifest and ends with the
 * metadata, which needs the finished bytes of the other two for its hashes and sizes. ReleaseForm
 * and ReleaseFormBody get just the folder and find the three files in it by name, so a renamed
 * file must change in all of them.
 */
#include "release_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "base/crypto.h"
#include "testing/subprocess.h"

namespace vira::e2e {

using vira::testing::ReadFileText;
using vira::testing::WriteFileText;

// Computed anew on each call, so changing content also changes FileName() and Key().
std::string Asset::Hash() const { return Sha256Hex(content); }
std::string Asset::FileName() const { return Hash() + "." + extension; }
// A hash starting "3fa9" with extension "png" gives "3f/3fa9....png".
std::string Asset::Key() const { return Hash().substr(0, 2) + "/" + FileName(); }

std::string ManifestJSON(std::vector<Asset> assets) {
  // Sorts the function's own copy, so the caller's order stays as it was; equal assets are kept as
  // separate entries.
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.Key() < b.Key(); });
  std::string manifest = "{\"schemaVersion\":1,\"assets\":[";
  for (size_t i = 0; i < assets.size(); ++i) {
    const Asset& a = assets[i];
    // The std::string in the middle turns the joins into string concatenation instead of pointer
    // arithmetic. Nothing is escaped, so an extension must hold no quote or backslash.
    manifest += (i ? "," : "") + std::string("{\"key\":\"") + a.Key() + "\",\"sha256\":\"" + a.Hash() +
                "\",\"extension\":\"" + a.extension + "\",\"size\":" + std::to_string(a.content.size()) + "}";
  }
  return manifest + "]}";
}

std::string MetadataJSON(const std::string& manifest, const std::string& archive) {
  return "{\"schemaVersion\":1,\"blogCommit\":\"" + std::string(40, 'a') + "\",\"themeCommits\":{\"plain\":\"" +
         std::string(40, 'b') +
         "\"},\"razVersion\":\"1.4.0\",\"buildDurationMs\":12,\"dirty\":false,\"manifestSha256\":\"" +
         Sha256Hex(manifest) + "\",\"manifestSize\":" + std::to_string(manifest.size()) + ",\"archiveSha256\":\"" +
         Sha256Hex(archive) + "\",\"archiveSize\":" + std::to_string(archive.size()) + "}";
}

std::string WriteRelease(const vira::testing::TempDir& dir, const std::string& name, const SiteFiles& site,
                         std::vector<Asset> assets, TarRecords records) {
  const std::string folder = dir / name;
  // mkdir fails on an existing folder, so each name can be used once per TempDir.
  if (::mkdir(folder.c_str(), 0755) != 0 || ::mkdir((folder + "/site").c_str(), 0755) != 0)
    throw std::runtime_error("mkdir " + folder + " failed");
  // The map's order puts every directory before the files in it.
  for (const auto& [path, content] : site) {
    // Parent directories are not made here: "a/b.html" needs its own entry "a" with "<dir>".
    const std::string target = folder + "/site/" + path;
    if (content != "<dir>") {
      WriteFileText(target, content);
    } else if (::mkdir(target.c_str(), 0755) != 0) {
      throw std::runtime_error("mkdir " + target + " failed");
    }
  }

  std::vector<std::string> tar_args{"-czf", "site.tar.gz", "-C", "site", "."};
  // -b counts 512-byte blocks per record. With 1 there is nothing to fill up, while the usual 20
  // pads the tar stream to a multiple of 10240 bytes.
  if (records == TarRecords::kOneBlock) tar_args.insert(tar_args.begin(), "-b1");
  auto tar = vira::testing::RunProcess("/usr/bin/tar", tar_args, folder, {"PATH=/usr/bin:/bin"});
  if (tar.exit_code != 0) throw std::runtime_error("tar failed: " + tar.err);

  // One string serves both the file and the metadata's hash, so the two cannot differ.
  const std::string manifest = ManifestJSON(std::move(assets));
  WriteFileText(folder + "/manifest.json", manifest);
  WriteFileText(folder + "/metadata.json", MetadataJSON(manifest, ReadFileText(folder + "/site.tar.gz")));
  return folder;
}

std::string WriteRelease(const vira::testing::TempDir& dir, const std::string& name, const std::string& page,
                         std::vector<Asset> assets, TarRecords records) {
  return WriteRelease(dir, name, SiteFiles{{"index.html", page}}, std::move(assets), records);
}

std::vector<std::string> ReleaseForm(const std::string& folder) {
  // "@" makes curl send the named file's bytes, and ";type=" sets that part's Content-Type.
  return {"-F", "metadata=@" + folder + "/metadata.json;type=application/json",
          "-F", "manifest=@" + folder + "/manifest.json;type=application/json",
          "-F", "archive=@" + folder + "/site.tar.gz;type=application/gzip"};
}

std::string ReleaseFormBody(const std::string& folder) {
  const std::string dash = "--" + std::string(kFormBoundary);
  std::string body;
  for (const auto& [name, file, type] : {std::tuple{"metadata", "metadata.json", "application/json"},
                                         std::tuple{"manifest", "manifest.json", "application/json"},
                                         std::tuple{"archive", "site.tar.gz", "application/gzip"}}) {
    // The blank line ends the part's headers. The last CRLF belongs to the next delimiter, not to
    // the file, so the archive's bytes arrive unchanged.
    body += dash + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
            "\"\r\nContent-Type: " + type + "\r\n\r\n" + ReadFileText(folder + "/" + file) + "\r\n";
  }
  // The two extra dashes mark the end of the whole body.
  return body + dash + "--\r\n";
}

}  // namespace vira::e2e
