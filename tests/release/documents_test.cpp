/*
 * Feeds hand-built JSON to the metadata and manifest parsers and checks both the parsed values and
 * the exact field and reason of each refusal. Small builders produce a valid document, and a case
 * then changes one part of it, so that the expected rule is the one that fails. Refusals pass
 * through Discard, which drops the value type, into ExpectValidation, which compares the error.
 * The manifest tests also cover the asset limit, which bounds how much of a document is read and
 * how much memory that takes.
 */
#include "release/documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/memory.h"

namespace vira::release {
namespace {

// Forty lower-case hex digits, the full length of a Git commit; the cases below break it by using
// 39 digits or capitals.
const std::string kCommit(40, 'a');
const std::string kSHA(64, 'b');

// A metadata document built from the valid default members in their usual
// order; `changes` replaces a member's raw JSON value, removes it (nullopt),
// or appends a new member.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The defaults describe a clean build, with dirty false and no dirtySources member, so a case that
// sets dirty to true must add the sources too or fail on them. Values are raw JSON: a string needs
// its own quotes, which also lets a case put in a value of the wrong type.
std::string MetadataJSON(const Changes& changes = {}) {
  std::vector<std::pair<std::string, std::optional<std::string>>> members = {
      {"schemaVersion", "1"},
      {"blogCommit", "\"" + kCommit + "\""},
      {"themeCommits", "{\"paper\":\"" + kCommit + "\"}"},
      {"razVersion", "\"1.4.2\""},
      {"buildDurationMs", "1200"},
      {"dirty", "false"},
      {"manifestSha256", "\"" + kSHA + "\""},
      {"manifestSize", "17"},
      {"archiveSha256", "\"" + kSHA + "\""},
      {"archiveSize", "2048"},
  };
  for (const auto& [name, value] : changes) {
    // Names are compared exactly, so a change to `SchemaVersion` does not replace `schemaVersion`
    // but is appended beside it. A name already present is replaced, which means this builder
    // cannot repeat a default member; the duplicate case splices one in by hand.
    auto it = std::find_if(members.begin(), members.end(), [&](auto& m) { return m.first == name; });
    if (it == members.end())
      members.emplace_back(name, value);
    else
      it->second = value;
  }
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (!value) continue;
    // The comma depends on what has been written, not on the position in the list. With
    // schemaVersion removed, blogCommit comes first and must not get a leading comma, or the case
    // would fail as invalid JSON instead of on its field.
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + *value;
  }
  return out + "}";
}

// An ASSERT failing in here returns from this helper only, so the loops that call it go on to
// their next case.
void ExpectValidation(const Result<void>& got, const std::string& field, const std::string& reason) {
  ASSERT_FALSE(got.has_value());
  // Finds the validation error by type; an error of another kind gives null and fails the test
  // with its message shown. Field is empty when the document as a whole is at fault.
  const ValidationError* v = As<ValidationError>(got.error());
  ASSERT_NE(v, nullptr) << got.error().message();
  EXPECT_EQ(v->Field, field);
  EXPECT_EQ(v->Reason, reason);
}

// Lets results of different value types share one ExpectValidation: the error is passed on
// unchanged, and a success becomes an empty success, which that helper then reports as a failure.
template <class T>
Result<void> Discard(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// The wording depends on the field: without one the message speaks of the data as a whole, with
// one it names the path, including the index of an array element.
TEST(ValidationErrorTest, Messages) {
  EXPECT_EQ(NewValidationError("", "invalid JSON").message(), "invalid release data: invalid JSON");
  EXPECT_EQ(NewValidationError("assets[2].key", "does not match the SHA-256 and extension").message(),
            "invalid release field assets[2].key: does not match the SHA-256 and extension");
}

// Spaces inside a version or a source name and letters beyond ASCII are accepted; the rules below
// refuse white space only at the ends. The two sources are given in ascending order, as a dirty
// build requires.
TEST(ParseMetadataTest, ValidDocument) {
  auto meta = ParseMetadata(MetadataJSON(
      {{"dirty", "true"}, {"dirtySources", R"(["content/a.md","content/b é.md"])"}, {"razVersion", "\"1.4.2 dev\""}}));
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->SchemaVersion, 1);
  EXPECT_EQ(meta->BlogCommit, kCommit);
  EXPECT_EQ(meta->ThemeCommits, (std::map<std::string, std::string>{{"paper", kCommit}}));
  EXPECT_EQ(meta->RAZVersion, "1.4.2 dev");
  EXPECT_EQ(meta->BuildDurationMS, 1200);
  EXPECT_TRUE(meta->Dirty);
  EXPECT_EQ(meta->DirtySources, (std::vector<std::string>{"content/a.md", "content/b é.md"}));
  EXPECT_EQ(meta->ManifestSHA256, kSHA);
  EXPECT_EQ(meta->ManifestSize, 17);
  EXPECT_EQ(meta->ArchiveSize, 2048);

  // White space on both sides of the document is allowed, and an empty dirtySources array is as
  // good as a missing one when dirty is false.
  auto clean = ParseMetadata(" \n" + MetadataJSON({{"dirtySources", "[]"}}) + "\r\n\t ");
  ASSERT_TRUE(clean.has_value()) << clean.error().message();
  EXPECT_TRUE(clean->DirtySources.empty());
}

// The cases follow the order of the checks. Token errors and type errors carry no field and differ
// only in their reason, while a field rule names its member. A document that breaks several rules
// must report the earliest, so moving a check in the parser can change the expected result of a
// case that breaks more than one.
TEST(ParseMetadataTest, Rules) {
  const std::string short_commit = "\"" + std::string(39, 'a') + "\"";
  const std::string doc = MetadataJSON();
  struct Case {
    std::string name;
    std::string json;
    std::string field;
    std::string reason;
  };
  // Some cases pin down an order or a border. A null is refused as invalid JSON even where its
  // member is known. 1.0 and 1e3 are whole numbers in value but not in form, and
  // 9223372036854775808 is one more than a signed 64-bit integer holds. The sources "a" and "" are
  // also out of order, yet the empty second one is reported, so elements are checked before the
  // sorting. A missing schemaVersion wins over the bad blogCommit beside it.
  const std::vector<Case> cases = {
      // Stage 1: the shape of the token stream.
      {"empty", "", "", "invalid JSON"},
      {"white space only", "  \n", "", "invalid JSON"},
      {"trailing comma", doc.substr(0, doc.size() - 1) + ",}", "", "invalid JSON"},
      {"second document", doc + "\n" + doc, "", "invalid JSON"},
      {"trailing garbage", doc + " }", "", "invalid JSON"},
      {"null member", MetadataJSON({{"dirtySources", "null"}}), "", "invalid JSON"},
      {"null deep inside", MetadataJSON({{"themeCommits", R"({"a":"x","b":[null]})"}}), "", "invalid JSON"},
      {"duplicate member", MetadataJSON({{"schemaVersion", "1"}}).substr(0, 1) + "\"schemaVersion\":1," + doc.substr(1),
       "", "invalid JSON"},
      {"duplicate theme", MetadataJSON({{"themeCommits", "{\"a\":\"" + kCommit + "\",\"a\":\"" + kCommit + "\"}"}}), "",
       "invalid JSON"},
      {"invalid UTF-8", MetadataJSON({{"razVersion", "\"1.0\xff\""}}), "", "invalid JSON"},
      // Stage 2: types and members.
      {"array document", "[" + doc + "]", "", "invalid JSON structure"},
      {"unknown member", MetadataJSON({{"comment", "\"hi\""}}), "", "invalid JSON structure"},
      {"member in other case", MetadataJSON({{"SchemaVersion", "1"}}), "", "invalid JSON structure"},
      {"version as string", MetadataJSON({{"schemaVersion", "\"1\""}}), "", "invalid JSON structure"},
      {"version with fraction", MetadataJSON({{"schemaVersion", "1.0"}}), "", "invalid JSON structure"},
      {"size with exponent", MetadataJSON({{"archiveSize", "1e3"}}), "", "invalid JSON structure"},
      {"size beyond 64 bits", MetadataJSON({{"archiveSize", "9223372036854775808"}}), "", "invalid JSON structure"},
      {"dirty as string", MetadataJSON({{"dirty", "\"false\""}}), "", "invalid JSON structure"},
      {"theme commit as number", MetadataJSON({{"themeCommits", R"({"a":1})"}}), "", "invalid JSON structure"},
      {"source as number", MetadataJSON({{"dirty", "true"}, {"dirtySources", "[1]"}}), "", "invalid JSON structure"},
      // Field rules, in their order.
      {"schema 2", MetadataJSON({{"schemaVersion", "2"}}), "schemaVersion", "must be 1"},
      {"schema missing", MetadataJSON({{"schemaVersion", std::nullopt}, {"blogCommit", "\"x\""}}), "schemaVersion",
       "must be 1"},
      {"upper-case commit", MetadataJSON({{"blogCommit", "\"" + std::string(40, 'A') + "\""}}), "blogCommit",
       "must be a full lowercase Git commit"},
      {"39-digit commit", MetadataJSON({{"blogCommit", short_commit}}), "blogCommit",
       "must be a full lowercase Git commit"},
      {"no themes", MetadataJSON({{"themeCommits", "{}"}}), "themeCommits", "must contain at least one theme"},
      {"themes missing", MetadataJSON({{"themeCommits", std::nullopt}}), "themeCommits",
       "must contain at least one theme"},
      {"theme with leading space", MetadataJSON({{"themeCommits", "{\" paper\":\"" + kCommit + "\"}"}}), "themeCommits",
       "theme names must be non-empty strings"},
      {"theme with empty name", MetadataJSON({{"themeCommits", "{\"\":\"" + kCommit + "\"}"}}), "themeCommits",
       "theme names must be non-empty strings"},
      {"theme with line feed", MetadataJSON({{"themeCommits", "{\"a\\nb\":\"" + kCommit + "\"}"}}), "themeCommits",
       "theme names must be non-empty strings"},
      {"theme ending in no-break space", MetadataJSON({{"themeCommits", "{\"paper\u00a0\":\"" + kCommit + "\"}"}}),
       "themeCommits", "theme names must be non-empty strings"},
      {"short theme commit", MetadataJSON({{"themeCommits", "{\"my theme\":" + short_commit + "}"}}),
       "themeCommits.my theme", "must be a full lowercase Git commit"},
      {"version with leading space", MetadataJSON({{"razVersion", "\" 1.0\""}}), "razVersion",
       "must be a non-empty string"},
      {"empty version", MetadataJSON({{"razVersion", "\"\""}}), "razVersion", "must be a non-empty string"},
      {"negative duration", MetadataJSON({{"buildDurationMs", "-1"}}), "buildDurationMs",
       "must be a non-negative integer"},
      {"dirty missing", MetadataJSON({{"dirty", std::nullopt}}), "dirty", "must be a boolean"},
      {"sources when clean", MetadataJSON({{"dirtySources", R"(["a"])"}}), "dirtySources",
       "must be empty when dirty is false"},
      {"dirty without sources", MetadataJSON({{"dirty", "true"}}), "dirtySources",
       "must not be empty when dirty is true"},
      {"sources descending", MetadataJSON({{"dirty", "true"}, {"dirtySources", R"(["b","a"])"}}), "dirtySources",
       "must be sorted and unique"},
      {"sources repeated", MetadataJSON({{"dirty", "true"}, {"dirtySources", R"(["a","a"])"}}), "dirtySources",
       "must be sorted and unique"},
      {"source ending in line feed", MetadataJSON({{"dirty", "true"}, {"dirtySources", R"(["a\n","b"])"}}),
       "dirtySources[0]", "must be a non-empty string"},
      {"second source empty", MetadataJSON({{"dirty", "true"}, {"dirtySources", R"(["a",""])"}}), "dirtySources[1]",
       "must be a non-empty string"},
      {"manifest hash upper case", MetadataJSON({{"manifestSha256", "\"" + std::string(64, 'B') + "\""}}),
       "manifestSha256", "must be a lowercase SHA-256"},
      {"manifest size negative", MetadataJSON({{"manifestSize", "-5"}}), "manifestSize",
       "must be a non-negative integer"},
      {"archive hash short", MetadataJSON({{"archiveSha256", "\"abc\""}}), "archiveSha256",
       "must be a lowercase SHA-256"},
      {"archive size missing", MetadataJSON({{"archiveSize", std::nullopt}}), "archiveSize",
       "must be a non-negative integer"},
      // The first failing rule wins.
      {"first failure wins", MetadataJSON({{"blogCommit", "\"x\""}, {"archiveSize", "-1"}, {"razVersion", "\"\""}}),
       "blogCommit", "must be a full lowercase Git commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is compared by field and reason, not by message, so the wording around them is
    // left to the message test above.
    ExpectValidation(Discard(ParseMetadata(c.json)), c.field, c.reason);
  }
}

// An asset element; `size` and `key` are raw JSON, the key defaults to the
// one the hash and extension imply.
std::string AssetJSON(char digit, const std::string& ext, const std::string& size = "10",
                      std::optional<std::string> key = std::nullopt) {
  // One digit repeated 64 times keeps keys easy to order: '1' with png gives the key
  // 11/111...1.png, which sorts before the one made from '2'. An 'A' gives a hash that fails for
  // its capitals.
  std::string sha(64, digit);
  // The default adds the quotes itself, while a key passed in must bring its own.
  std::string k = key.value_or("\"" + sha.substr(0, 2) + "/" + sha + "." + ext + "\"");
  return "{\"key\":" + k + ",\"sha256\":\"" + sha + "\",\"extension\":\"" + ext + "\",\"size\":" + size + "}";
}

// Elements go in unchecked, so a case can place a number, a null or a broken object where an asset
// belongs.
std::string ManifestJSON(const std::vector<std::string>& assets) {
  std::string out = "{\"schemaVersion\":1,\"assets\":[";
  for (size_t i = 0; i < assets.size(); ++i) out += (i ? "," : "") + assets[i];
  return out + "]}";
}

// "0,0,...,0": n JSON values of one byte each.
std::string Zeros(size_t n) {
  // The first zero is written before the loop, so n must be at least 1. The result is 2n - 1 bytes
  // long: n = 3 gives "0,0,0", five bytes.
  std::string out = "0";
  for (size_t i = 1; i < n; ++i) out += ",0";
  return out;
}

TEST(ParseManifestTest, ValidDocuments) {
  // An empty array is a valid manifest; only a missing assets member is refused, as the rules
  // below show.
  auto empty = ParseManifest(R"({"schemaVersion":1,"assets":[]})", 1);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->Assets.empty());

  // Exactly as many assets as the limit allows.
  auto full = ParseManifest(ManifestJSON({AssetJSON('1', "png", "0"), AssetJSON('2', "woff2", "123")}), 2);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  ASSERT_EQ(full->Assets.size(), 2u);
  EXPECT_EQ(full->SchemaVersion, 1);
  EXPECT_EQ(full->Assets[0].Key, "11/" + std::string(64, '1') + ".png");
  // Zero is a valid size and must not be mistaken for a missing one, which is an error.
  EXPECT_EQ(full->Assets[0].Size, 0);
  EXPECT_EQ(full->Assets[1].SHA256, std::string(64, '2'));
  EXPECT_EQ(full->Assets[1].Extension, "woff2");
  EXPECT_EQ(full->Assets[1].Size, 123);
}

// A fault in the document's own shape has no field, while a fault in an element's shape names that
// element, such as assets[1]. JSON errors, including a null or a repeated name inside an element,
// still refuse the document as a whole.
TEST(ParseManifestTest, Rules) {
  const std::string sha1(64, '1');
  struct Case {
    std::string name;
    std::string json;
    int64_t limit;
    std::string field;
    std::string reason;
  };
  // Hash and extension are checked before the key, since the key is derived from them: the cases
  // that lack one of them lack the key too, but report the hash or the extension. The three
  // malformed elements under a limit of 2 must report the limit, so elements are counted before
  // their shape is looked at. Equal neighbours fail the same ordering rule as descending ones.
  const std::vector<Case> cases = {
      {"not JSON", "{", 5, "", "invalid JSON"},
      {"element names size twice", ManifestJSON({R"({"key":"k","size":1,"size":2})"}), 5, "", "invalid JSON"},
      {"null element", ManifestJSON({"null"}), 5, "", "invalid JSON"},
      {"array document", "[]", 5, "", "invalid JSON structure"},
      {"unknown member", R"({"schemaVersion":1,"assets":[],"x":1})", 5, "", "invalid JSON structure"},
      {"assets as object", R"({"schemaVersion":1,"assets":{}})", 5, "", "invalid JSON structure"},
      {"schema 2", R"({"schemaVersion":2,"assets":[]})", 5, "schemaVersion", "must be 1"},
      {"schema missing", R"({"assets":[]})", 5, "schemaVersion", "must be 1"},
      {"assets missing", R"({"schemaVersion":1})", 5, "assets", "must be an array"},
      {"over the limit, all malformed", ManifestJSON({"1", "2", "3"}), 2, "assets", "exceeds the configured limit"},
      {"element not an object", ManifestJSON({AssetJSON('1', "png"), "\"x\""}), 5, "assets[1]", "invalid structure"},
      {"element with unknown member", ManifestJSON({R"({"key":"k","mime":"image/png"})"}), 5, "assets[0]",
       "invalid structure"},
      {"size as string", ManifestJSON({AssetJSON('1', "png", "\"10\"")}), 5, "assets[0]", "invalid structure"},
      {"size with fraction", ManifestJSON({AssetJSON('1', "png", "1.5")}), 5, "assets[0]", "invalid structure"},
      {"hash upper case", ManifestJSON({AssetJSON('A', "png")}), 5, "assets[0].sha256", "must be a lowercase SHA-256"},
      {"hash missing", ManifestJSON({R"({"extension":"png","size":1})"}), 5, "assets[0].sha256",
       "must be a lowercase SHA-256"},
      {"extension upper case", ManifestJSON({AssetJSON('1', "PNG")}), 5, "assets[0].extension",
       "must be a lowercase extension without a dot"},
      {"extension with dot", ManifestJSON({AssetJSON('1', ".png")}), 5, "assets[0].extension",
       "must be a lowercase extension without a dot"},
      {"extension missing", ManifestJSON({"{\"sha256\":\"" + sha1 + "\",\"size\":1}"}), 5, "assets[0].extension",
       "must be a lowercase extension without a dot"},
      {"extension not allowed", ManifestJSON({AssetJSON('1', "exe")}), 5, "assets[0].extension",
       "is not an allowed asset extension"},
      {"size negative", ManifestJSON({AssetJSON('1', "png", "-1")}), 5, "assets[0].size",
       "must be a non-negative integer"},
      {"size missing",
       ManifestJSON({"{\"key\":\"11/" + sha1 + ".png\",\"sha256\":\"" + sha1 + "\",\"extension\":\"png\"}"}), 5,
       "assets[0].size", "must be a non-negative integer"},
      {"key with other shard", ManifestJSON({AssetJSON('1', "png", "1", "\"12/" + sha1 + ".png\"")}), 5,
       "assets[0].key", "does not match the SHA-256 and extension"},
      {"key missing", ManifestJSON({"{\"sha256\":\"" + sha1 + "\",\"extension\":\"png\",\"size\":1}"}), 5,
       "assets[0].key", "does not match the SHA-256 and extension"},
      {"same key twice", ManifestJSON({AssetJSON('1', "png"), AssetJSON('1', "png")}), 5, "assets",
       "must be sorted by key and contain unique keys"},
      {"descending keys", ManifestJSON({AssetJSON('2', "png"), AssetJSON('1', "png")}), 5, "assets",
       "must be sorted by key and contain unique keys"},
      {"bad element after good ones",
       ManifestJSON({AssetJSON('1', "png"), AssetJSON('2', "gif"), AssetJSON('3', "bmp")}), 5, "assets[2].extension",
       "is not an allowed asset extension"},
      // Five assets of four members are 28 values; reading stops at the 29th,
      // wherever it stands and whatever follows it.
      {"more values than the limit's manifest holds", ManifestJSON({"{\"key\":[" + Zeros(30) + "]}"}), 5, "assets",
       "exceeds the configured limit"},
      {"stopped before a syntax error further on", "{\"schemaVersion\":1,\"assets\":[" + Zeros(30) + "]}}", 5, "assets",
       "exceeds the configured limit"},
  };
  // The limit is part of each case, as it decides both how many assets may be listed and how many
  // JSON values are read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectValidation(Discard(ParseManifest(c.json, c.limit)), c.field, c.reason);
  }
}

// A document of the byte limit made of the smallest elements costs memory in
// proportion to the asset limit, not a hundred times its own size.
TEST(ParseManifestTest, TinyElementsCostMemoryOfTheLimitOnly) {
  if (!vira::testing::kMemoryMeasurable) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer";
  // The 8388592 zeros take 16777183 bytes and the text around them 31 more, which makes 16777214,
  // two bytes short of 16 MiB.
  const std::string json = R"({"schemaVersion":1,"assets":[)" + Zeros((16u << 20) / 2 - 16) + "]}";
  Result<Manifest> got;
  // The document is built before the measurement starts, so the growth counts what parsing adds.
  // By the counting rule above, a limit of 20000 allows 3 + 20000 * 5 = 100003 values, far fewer
  // than the 8.4 million offered.
  long long growth = vira::testing::PeakResidentGrowth([&] { got = ParseManifest(json, 20000); });
  ExpectValidation(Discard(got), "assets", "exceeds the configured limit");
  // A negative growth stands for a failed measurement. It would pass the upper bound below
  // unnoticed, so it has to be ruled out first.
  ASSERT_GE(growth, 0) << "peak resident size not available";
  // The bound of 48 MiB is three times the size of the document.
  EXPECT_LT(growth, 48ll << 20);  // the tree built before the fix took 800 MB
}

TEST(ParseManifestTest, LimitMustBePositive) {
  for (int64_t limit : {int64_t{0}, int64_t{-1}}) {
    // The empty text would fail as invalid JSON if it were read, so getting the limit message for
    // it shows that the limit is checked first.
    for (const std::string& json : {std::string(R"({"schemaVersion":1,"assets":[]})"), std::string("")}) {
      auto got = ParseManifest(json, limit);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "manifest asset limit must be positive");
      // A bad limit is the caller's mistake, not a fault in the document, so it must not look like
      // a validation error.
      EXPECT_EQ(As<ValidationError>(got.error()), nullptr);
    }
  }
}

}  // namespace
}  // namespace vira::release
