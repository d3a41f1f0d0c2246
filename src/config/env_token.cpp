/*
 * Adds or replaces one target's token line in an environment file. PreflightEnvTokenWrite and
 * SaveEnvToken share writeEnvToken, so both apply the same name and existing-entry checks; the
 * preflight then stops at a writability test. A save goes on to read the raw text, edit it line by
 * line, and parse the old and new text for comparison. The file is replaced only if that
 * comparison succeeds.
 */
#include "config/env_token.h"

#include <cerrno>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/syserror.h"
#include "config/env.h"
#include "config/internal/dotenv.h"
#include "config/internal/env_token_internal.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "securefile/securefile.h"

namespace vira::config {

const Error ErrTargetTokenAlreadyExists = Error::Sentinel("target token already exists");

namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

// The target "prod-1" gives the suffix "_PROD_2D1". An underscore in the target is itself written
// as "_5F", so after the separator each underscore starts an escape.
std::string TokenEnvKey(std::string_view target) {
  std::string key(kTokenEnvBase);
  if (target.empty()) return key;
  key += '_';
  for (char c : target) {
    if (c >= 'a' && c <= 'z') {
      key += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || isDigit(c)) {
      key += c;
    } else {
      // The cast keeps bytes from 0x80 up from being formatted as negative numbers where char is
      // signed.
      key += fmt::format("_{:02X}", static_cast<unsigned char>(c));
    }
  }
  return key;
}

bool validName(std::string_view target) {
  if (target.empty() || target == "." || target == "..") return false;
  if (!isAlpha(target.front()) && !isDigit(target.front())) return false;
  for (char c : target.substr(1))
    if (!isAlpha(c) && !isDigit(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool validEnvKey(std::string_view text) {
  if (text.empty()) return false;
  if (!isAlpha(text.front()) && text.front() != '_') return false;
  for (char c : text.substr(1))
    if (!isAlpha(c) && !isDigit(c) && c != '_') return false;
  return true;
}

// Returns the name a line defines, or "" for blank lines, comments and lines without a valid name.
// Callers look for a non-empty key, so "" never matches. It sees one physical line at a time and
// knows nothing of quoted values that span lines.
std::string envLineKey(std::string_view line) {
  // Without this, a definition on the first line of a file with a byte-order mark would go
  // unrecognised, and a second one would be appended.
  if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#') return "";
  if (line.size() >= 7 && line.starts_with("export ")) line = TrimSpace(line.substr(7));
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return "";
  std::string_view name = TrimSpace(line.substr(0, eq));
  if (!validEnvKey(name)) return "";
  return std::string(name);
}

Result<std::string> upsertEnvValue(std::string_view content, std::string_view key, std::string_view value, bool force) {
  // One CRLF anywhere selects CRLF for every line written.
  const bool crlf = content.find("\r\n") != std::string_view::npos;
  const std::string_view ending = crlf ? "\r\n" : "\n";

  std::vector<std::string> lines;
  {
    std::string current;
    for (size_t i = 0; i < content.size(); ++i) {
      // Drops a CR only in front of a line feed; a lone CR stays part of its line.
      if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
      if (content[i] == '\n') {
        lines.push_back(std::move(current));
        current.clear();
        continue;
      }
      current += content[i];
    }
    // The last piece, unless it is empty (content ending in a line feed, or
    // empty content).
    if (!current.empty()) lines.push_back(std::move(current));
  }

  const std::string definition = fmt::format("{}={}", key, value);
  bool matched = false;
  for (std::string& line : lines) {
    if (envLineKey(line) != key) continue;
    // Reached only with force, after one line was replaced. The reader keeps the last definition
    // of a name, so a later duplicate would override the new token.
    if (matched) return Failf("env file contains duplicate key {}", key);
    if (!force) return Failf("env key {} already exists", key);
    line = definition;
    matched = true;
  }
  if (!matched) lines.push_back(definition);

  std::string out;
  for (const std::string& line : lines) {
    out += line;
    // The last line gets an ending too: "A=1" without one, plus a new key K, becomes "A=1", "K=v",
    // both terminated.
    out += ending;
  }
  return out;
}

// Guards against differences between the line editor and the real reader. A secret "a #b" would
// read back as "a", because " #" starts a comment, and a matching line inside a multi-line quoted
// value would alter another variable. Both cases end in the error.
Result<void> checkReadBack(std::string_view before, std::string_view after, std::string_view key,
                           std::string_view secret) {
  auto old_values = ParseDotenv(before);
  auto new_values = ParseDotenv(after);
  if (old_values && new_values) {
    auto it = new_values->find(key);
    if (it != new_values->end() && it->second == secret) {
      new_values->erase(it);
      // The key is removed from both maps because the old file may lack it or hold another value;
      // what is left must be equal.
      old_values->erase(std::string(key));
      if (*new_values == *old_values) return Ok();
    }
  }
  return Fail(Error("the updated file would not read back with the new token and every other variable unchanged"));
}

Result<std::string> readEnvFileForUpdate(const std::string& path) {
  auto opened = platform::OpenRead(path, {.non_blocking = true});
  if (!opened) {
    // A missing file counts as empty text, so the first token saved creates it.
    if (IsNotExist(opened.error())) return std::string();
    return Failf("read env file: {}", opened.error());
  }
  platform::UniqueFd fd = std::move(*opened);
  // Read at most one byte past the limit: enough to know it is exceeded.
  std::string content(static_cast<size_t>(kEnvFileMaxBytes) + 1, '\0');
  platform::FdReader reader(fd.get());
  auto n = ReadFull(reader, std::span(content));
  if (!n) return Failf("read env file: {}", n.error());
  if (*n > static_cast<size_t>(kEnvFileMaxBytes)) return Failf("env file {} exceeds {} bytes", path, kEnvFileMaxBytes);
  content.resize(*n);
  return content;
}

Result<void> writeEnvToken(const std::string& path, std::string_view target, std::string_view secret, bool force,
                           bool preflight) {
  if (!validName(target)) return Failf("target name {} is invalid", Quote(target));
  // The preflight passes an empty secret, so this check must not apply to it.
  if (!preflight && TrimSpace(secret).empty()) return Failf("token must not be empty");
  // Parsing comes first, so a file the reader rejects is refused before any edit. The raw text is
  // read separately below because the parsed values hold no comments or layout.
  VIRA_TRY(EnvValues existing, LoadEnvFile(path));
  const std::string key = TokenEnvKey(target);
  if (existing.contains(key) && !force) return Failf("{}: {}", ErrTargetTokenAlreadyExists, target);
  if (preflight) return securefile::CheckPrivateFileWritable(path);
  VIRA_TRY(std::string content, readEnvFileForUpdate(path));
  VIRA_TRY(std::string updated, upsertEnvValue(content, key, secret, force));
  // Must run before the write: a failure here leaves the file as it was.
  if (auto same = checkReadBack(content, updated, key, secret); !same) return Failf("write env file: {}", same.error());
  if (auto written = securefile::WritePrivateFile(path, updated); !written)
    return Failf("write env file: {}", written.error());
  return Ok();
}

Result<void> PreflightEnvTokenWrite(const std::string& path, std::string_view target, bool force) {
  return writeEnvToken(path, target, "", force, /*preflight=*/true);
}

Result<void> SaveEnvToken(const std::string& path, std::string_view target, std::string_view secret, bool force) {
  return writeEnvToken(path, target, secret, force, /*preflight=*/false);
}

}  // namespace vira::config
