/*
 * Keeps a short text file that maps tar digests to archive digests and sizes, under a header line
 * naming the format. Load fills the entries from it, Find scans them in memory, and Remember
 * changes them and rewrites the whole file. No failure reaches the caller, so a lost or rejected
 * file looks like a plain miss.
 */
#include "client/archive_digests.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "client/replace_file.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace vira::client {

namespace {

constexpr size_t kMaxEntries = 32;
constexpr size_t kMaxFileBytes = 16384;
constexpr std::string_view kMagic = "vira archive digests 1";

bool isSha256Hex(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<std::string> readSmall(const std::string& path) {
  auto fd = platform::OpenRead(path, {.no_follow = true});
  if (!fd) return std::nullopt;
  platform::FdReader reader(fd->get());
  // The extra byte tells a file of exactly the limit from a longer one, which is refused whole
  // instead of being cut in mid-line.
  std::string text(kMaxFileBytes + 1, '\0');
  auto n = ReadFull(reader, text);
  if (!n || *n > kMaxFileBytes) return std::nullopt;
  text.resize(*n);
  return text;
}

}  // namespace

ArchiveDigests ArchiveDigests::Load(std::string path, std::string format) {
  ArchiveDigests cache(std::move(path), fmt::format("{}; {}", kMagic, format));
  if (cache.path_.empty()) return cache;
  auto text = readSmall(cache.path_);
  if (!text) return cache;
  std::string_view rest = *text;
  auto nextLine = [&] {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Text without a final line feed still yields its last line, and rest then becomes empty,
    // which ends the loop below.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return line;
  };
  if (nextLine() != cache.format_) return cache;
  while (!rest.empty() && cache.entries_.size() < kMaxEntries) {
    std::string_view line = nextLine();
    // "<tar sha256> <archive sha256> <archive size>"
    if (line.size() < 131 || line[64] != ' ' || line[129] != ' ') continue;
    // Digests fill offsets 0 to 63 and 65 to 128, and the size starts at 130, so the minimum of
    // 131 leaves at least one digit.
    std::string_view tar = line.substr(0, 64), archive = line.substr(65, 64), digits = line.substr(130);
    int64_t size = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // from_chars stops at the first non-digit without an error, so "12x" would pass as 12 if end
    // were not compared too. A bad line is skipped and the others are kept.
    if (!isSha256Hex(tar) || !isSha256Hex(archive) || ec != std::errc() || end != digits.data() + digits.size() ||
        size <= 0)
      continue;
    cache.entries_.push_back({std::string(tar), {std::string(archive), size}});
  }
  return cache;
}

std::optional<Hashed> ArchiveDigests::Find(std::string_view tar_sha256) const {
  for (const Entry& e : entries_)
    if (e.tar_sha256 == tar_sha256) return e.archive;
  return std::nullopt;
}

void ArchiveDigests::Remember(std::string_view tar_sha256, const Hashed& archive) {
  if (path_.empty()) return;
  // Removing the old entry first moves a known digest to the front without a duplicate; the resize
  // then drops the oldest from the back.
  std::erase_if(entries_, [&](const Entry& e) { return e.tar_sha256 == tar_sha256; });
  entries_.insert(entries_.begin(), {std::string(tar_sha256), archive});
  if (entries_.size() > kMaxEntries) entries_.resize(kMaxEntries);
  std::string text = format_ + "\n";
  for (const Entry& e : entries_) text += fmt::format("{} {} {}\n", e.tar_sha256, e.archive.hash, e.archive.size);
  // A path without a slash is never written, though the entry stays findable in this object.
  size_t slash = path_.rfind('/');
  if (slash == std::string::npos || !platform::MakeDirAll(path_.substr(0, slash), 0700)) return;
  (void)WriteReplacing(path_, text, 0600);
}

std::string DefaultArchiveDigestsPath(const config::LookupEnv& env) {
  constexpr std::string_view kFile = "/vira/archive-digests";
  // A variable set to an empty string counts as unset, so the next candidate is tried.
  auto nonEmpty = [&](std::string_view name) -> std::string {
    auto v = config::lookup(env, name);
    return v ? *v : "";
  };
  if (std::string dir = nonEmpty("XDG_CACHE_HOME"); !dir.empty()) return dir + std::string(kFile);
  if (std::string home = nonEmpty("HOME"); !home.empty()) return home + "/.cache" + std::string(kFile);
  if (std::string local = nonEmpty("LOCALAPPDATA"); !local.empty()) return local + std::string(kFile);
  return "";
}

}  // namespace vira::client
