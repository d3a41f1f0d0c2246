/*
 * Turns the bytes of a build metadata document into a checked Metadata. The strict reader produces
 * a JSON tree, decodeMetadataRecord copies its members into optional fields by name and type, and
 * ParseMetadata tests those fields one after another before moving them into the result. Keeping
 * absence apart from zero, false or empty until the rules have run lets a missing member be
 * reported under its own name. Hashes and sizes are checked for form only; nothing here compares
 * them with the manifest or the archive.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "release/documents.h"
#include "release/documents_rules.h"
#include "strictjson/json.h"

namespace vira::release {
namespace {

// The metadata document as typed, before the field rules; an absent member
// leaves its field empty.
struct MetadataRecord {
  std::optional<int64_t> schema_version;
  std::optional<std::string> blog_commit;
  // Name and commit pairs; an absent member and an empty object are told apart here but refused
  // alike later.
  std::optional<std::vector<std::pair<std::string, std::string>>> theme_commits;
  std::optional<std::string> raz_version;
  std::optional<int64_t> build_duration_ms;
  // Holding false and holding nothing are different: the first is a valid answer, the second an
  // error.
  std::optional<bool> dirty;
  // The one member that may be left out, provided dirty is false.
  std::optional<std::vector<std::string>> dirty_sources;
  std::optional<std::string> manifest_sha256;
  std::optional<int64_t> manifest_size;
  std::optional<std::string> archive_sha256;
  std::optional<int64_t> archive_size;
};

// False for anything but an object of the defined members with their types.
bool decodeMetadataRecord(const strictjson::JSONValue& doc, MetadataRecord* rec) {
  if (doc.type != strictjson::JSONValue::Type::kObject) return false;
  for (const auto& [name, value] : doc.members) {
    // A name that matches no branch leaves this false, so an unknown member fails just as a
    // wrongly typed one does.
    bool ok = false;
    if (name == "schemaVersion")
      ok = strictjson::DecodeInt64(value, &rec->schema_version);
    else if (name == "blogCommit")
      ok = strictjson::DecodeString(value, &rec->blog_commit);
    else if (name == "themeCommits")
      ok = strictjson::DecodeStringMembers(value, &rec->theme_commits);
    else if (name == "razVersion")
      ok = strictjson::DecodeString(value, &rec->raz_version);
    else if (name == "buildDurationMs")
      ok = strictjson::DecodeInt64(value, &rec->build_duration_ms);
    else if (name == "dirty")
      ok = strictjson::DecodeBool(value, &rec->dirty);
    else if (name == "dirtySources")
      ok = strictjson::DecodeStringList(value, &rec->dirty_sources);
    else if (name == "manifestSha256")
      ok = strictjson::DecodeString(value, &rec->manifest_sha256);
    else if (name == "manifestSize")
      ok = strictjson::DecodeInt64(value, &rec->manifest_size);
    else if (name == "archiveSha256")
      ok = strictjson::DecodeString(value, &rec->archive_sha256);
    else if (name == "archiveSize")
      ok = strictjson::DecodeInt64(value, &rec->archive_size);
    if (!ok) return false;
  }
  // Success says nothing about completeness: an empty object gets this far and fails on
  // schemaVersion in ParseMetadata.
  return true;
}

// These three treat an absent field as a failed rule, so that a missing member and a malformed one
// give the same error. A commit is 40 hex digits, which rules out abbreviated ones.
bool isCommit(const std::optional<std::string>& text) { return text && IsLowerHex(*text, 40); }
bool isSHA256(const std::optional<std::string>& text) { return text && IsLowerHex(*text, 64); }
bool isNonNegative(const std::optional<int64_t>& n) { return n && *n >= 0; }

// Ties the list to the flag in both directions: a clean build may name no sources, and a dirty one
// must name at least one.
Result<void> validateDirtySources(bool dirty, const std::vector<std::string>& sources) {
  if (!dirty) {
    if (!sources.empty()) return Fail(NewValidationError("dirtySources", "must be empty when dirty is false"));
    return Ok();
  }
  if (sources.empty()) return Fail(NewValidationError("dirtySources", "must not be empty when dirty is true"));
  for (size_t i = 0; i < sources.size(); ++i) {
    // Each name is checked before its order, so an unacceptable second entry is reported as
    // dirtySources[1] and not as a sorting fault.
    if (!IsCleanName(sources[i]))
      return Fail(NewValidationError("dirtySources[" + std::to_string(i) + "]", "must be a non-empty string"));
    // Strictly ascending by byte value, so B sorts before a. The lists a, b and B, a pass; b, a
    // and a, a both fail at index 1.
    if (i > 0 && !(sources[i] > sources[i - 1]))
      return Fail(NewValidationError("dirtySources", "must be sorted and unique"));
  }
  return Ok();
}

}  // namespace

Result<Metadata> ParseMetadata(std::string_view bytes) {
  auto doc = strictjson::ReadStrictJSON(bytes);
  if (!doc) return Fail(NewValidationError("", "invalid JSON"));
  MetadataRecord rec;
  if (!decodeMetadataRecord(*doc, &rec)) return Fail(NewValidationError("", "invalid JSON structure"));

  // From here on the order of the tests decides which fault the caller sees: if blogCommit and
  // razVersion are both bad, only blogCommit is reported. An absent version is an empty optional,
  // which is unequal to 1.
  if (rec.schema_version != 1) return Fail(NewValidationError("schemaVersion", "must be 1"));
  if (!isCommit(rec.blog_commit)) return Fail(NewValidationError("blogCommit", "must be a full lowercase Git commit"));
  if (!rec.theme_commits || rec.theme_commits->empty())
    return Fail(NewValidationError("themeCommits", "must contain at least one theme"));
  for (const auto& [name, commit] : *rec.theme_commits) {
    // The name is tested before it becomes part of an error path, so a bad name is reported under
    // plain themeCommits and only an acceptable one appears as themeCommits.<name>.
    if (!IsCleanName(name)) return Fail(NewValidationError("themeCommits", "theme names must be non-empty strings"));
    if (!IsLowerHex(commit, 40))
      return Fail(NewValidationError("themeCommits." + name, "must be a full lowercase Git commit"));
  }
  if (!rec.raz_version || !IsTrimmedNonEmpty(*rec.raz_version))
    return Fail(NewValidationError("razVersion", "must be a non-empty string"));
  if (!isNonNegative(rec.build_duration_ms))
    return Fail(NewValidationError("buildDurationMs", "must be a non-negative integer"));
  // Tests for presence, not for the value; false passes.
  if (!rec.dirty) return Fail(NewValidationError("dirty", "must be a boolean"));
  // An absent list becomes an empty one, which validateDirtySources accepts for a clean build and
  // refuses for a dirty one.
  std::vector<std::string> sources = rec.dirty_sources.value_or(std::vector<std::string>{});
  VIRA_CHECK(validateDirtySources(*rec.dirty, sources));
  if (!isSHA256(rec.manifest_sha256)) return Fail(NewValidationError("manifestSha256", "must be a lowercase SHA-256"));
  if (!isNonNegative(rec.manifest_size))
    return Fail(NewValidationError("manifestSize", "must be a non-negative integer"));
  if (!isSHA256(rec.archive_sha256)) return Fail(NewValidationError("archiveSha256", "must be a lowercase SHA-256"));
  if (!isNonNegative(rec.archive_size))
    return Fail(NewValidationError("archiveSize", "must be a non-negative integer"));

  // The optionals are dereferenced without further tests below because each has passed a check
  // above that fails when it is empty. A new required field needs such a check before it is read
  // here.
  Metadata meta;
  meta.SchemaVersion = 1;
  meta.BlogCommit = std::move(*rec.blog_commit);
  // The commit is moved and the name copied into the map, which orders the themes by name whatever
  // their order in the document. Names cannot collide, since the strict reader refuses a member
  // given twice.
  for (auto& [name, commit] : *rec.theme_commits) meta.ThemeCommits.emplace(name, std::move(commit));
  meta.RAZVersion = std::move(*rec.raz_version);
  meta.BuildDurationMS = *rec.build_duration_ms;
  meta.Dirty = *rec.dirty;
  meta.DirtySources = std::move(sources);
  meta.ManifestSHA256 = std::move(*rec.manifest_sha256);
  meta.ManifestSize = *rec.manifest_size;
  meta.ArchiveSHA256 = std::move(*rec.archive_sha256);
  meta.ArchiveSize = *rec.archive_size;
  return meta;
}

}  // namespace vira::release
