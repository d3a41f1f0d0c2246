/*
 * Turns operations on the vira service into HTTP requests over one connection, and the JSON
 * answers into plain structs. Where the body of an answer matters, expectData checks the status
 * and unwraps the data object, and the method then reads its members with text, integer and
 * boolean, which give an empty value for a missing or mistyped member. Members whose absence would
 * mislead the caller are checked explicitly and fail as an invalid answer. An unexpected status
 * goes to serviceError, which builds both the structured error and its readable message.
 */
#include "client/service.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <boost/json.hpp>

#include "base/encoding.h"
#include "platform/random.h"

namespace vira::client {

namespace json = boost::json;

namespace {

// How many invalid assets an error message names; the rest are counted.
constexpr size_t kInvalidAssetsShown = 20;

std::string assetPath(const std::string& hash, const std::string& extension) {
  return "/api/v1/assets/" + hash + "." + extension;
}

// Never fails: a missing member, null or a number all give "". A caller that can't do without the
// value has to test for that, as releaseFrom does with the id.
std::string text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A missing member, text or a fraction such as 1.5 gives 0, so the caller can't tell these from a
// real 0.
int64_t integer(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v && v->is_int64()) return v->get_int64();
  if (v && v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  return 0;
}

bool boolean(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// Works with whatever body came back. One that isn't a JSON object, say an HTML page from a proxy,
// leaves the fields at their defaults and the message at "service answered 502". The fields keep
// the texts as received; escaping happens only while the message is put together.
Error serviceError(const Response& response) {
  ServiceError e;
  e.Status = response.Status;
  boost::system::error_code ec;
  json::value doc = json::parse(response.Body, ec);
  if (!ec && doc.is_object()) {
    const json::object& o = doc.get_object();
    e.Code = integer(o, "code");
    e.Msg = text(o, "msg");
    if (const json::value* data = o.if_contains("data"); data && data->is_object()) {
      e.RequestID = text(data->get_object(), "requestId");
      const json::value* details = data->get_object().if_contains("details");
      if (details && details->is_object()) {
        e.InvalidAssetCount = integer(details->get_object(), "invalidAssetCount");
        if (const json::value* list = details->get_object().if_contains("invalidAssets"); list && list->is_array()) {
          for (const json::value& item : list->get_array())
            if (item.is_object())
              e.InvalidAssets.push_back({text(item.get_object(), "key"), text(item.get_object(), "reason")});
        }
      }
    }
  }
  // Everything from the service is escaped: a hostile or impersonated one
  // must not get to command the user's terminal. The list is bounded so
  // that thousands of keys still make a message one can read.
  std::string message = fmt::format("service answered {}", e.Status);
  if (!e.Msg.empty()) message += ": " + EscapeControls(e.Msg);
  // The request id is shown only together with a nonzero code; without one it stays readable in
  // the RequestID field.
  if (e.Code != 0) message += fmt::format(" (code {}, request {})", e.Code, EscapeControls(e.RequestID));
  if (!e.InvalidAssets.empty()) {
    message += "; invalid assets:";
    size_t shown = std::min(e.InvalidAssets.size(), kInvalidAssetsShown);
    for (size_t i = 0; i < shown; ++i)
      message += fmt::format("{} {} ({})", i == 0 ? "" : ",", EscapeControls(e.InvalidAssets[i].Key),
                             EscapeControls(e.InvalidAssets[i].Reason));
    // The service may count more assets than it lists, and the larger number wins. With a count of
    // 50 and 25 listed, 20 are named and "and 30 more" follows; with no count it is "and 5 more".
    int64_t total = std::max(e.InvalidAssetCount, static_cast<int64_t>(e.InvalidAssets.size()));
    if (total > static_cast<int64_t>(shown))
      message += fmt::format(" and {} more", total - static_cast<int64_t>(shown));
  }
  // e is moved only here because the message above is built from its fields.
  return Error::Kind(std::move(e), std::move(message));
}

// The data object of a success envelope with the expected status.
Result<json::object> expectData(std::string_view what, const Response& response, int status) {
  // The status comes before the parsing, so that a refusal is reported with the service's own
  // message and not as an invalid answer.
  if (response.Status != status) return Fail(serviceError(response));
  boost::system::error_code ec;
  json::value doc = json::parse(response.Body, ec);
  if (ec || !doc.is_object()) return Failf("{}: invalid answer: not a JSON object", what);
  json::value* data = doc.get_object().if_contains("data");
  if (!data || !data->is_object()) return Failf("{}: invalid answer: no data object", what);
  return std::move(data->get_object());
}

// Takes the whole data object, not the release inside it, because wasPreview stands beside
// "release". Only the id is required; the other fields fall back to empty, 0 or false.
Result<ReleaseInfo> releaseFrom(std::string_view what, const json::object& data) {
  const json::value* rel = data.if_contains("release");
  if (!rel || !rel->is_object()) return Failf("{}: invalid answer: no release", what);
  const json::object& o = rel->get_object();
  ReleaseInfo info;
  info.ID = text(o, "id");
  info.CreatedAt = text(o, "createdAt");
  info.BlogCommit = text(o, "blogCommit");
  info.TokenName = text(o, "tokenName");
  info.ManifestSHA256 = text(o, "manifestSha256");
  info.ArchiveSHA256 = text(o, "archiveSha256");
  info.ArchiveSize = integer(o, "archiveSize");
  info.Dirty = boolean(o, "dirty");
  info.IsCurrent = boolean(o, "isCurrent");
  info.Preview = boolean(o, "preview");
  info.WasPreview = boolean(data, "wasPreview");
  if (info.ID.empty()) return Failf("{}: invalid answer: release without id", what);
  return info;
}

}  // namespace

Result<std::optional<int64_t>> Service::StoredSize(const Context& ctx, const std::string& hash,
                                                   const std::string& extension) {
  VIRA_TRY(Response response, conn_.Send(ctx, Request("HEAD", assetPath(hash, extension))));
  // Not stored is a normal result here, so 404 must be handled before the general status check
  // makes an error of it.
  if (response.Status == 404) return std::optional<int64_t>();
  if (response.Status != 200) return Fail(serviceError(response));
  // An answer to HEAD has no body, so this header is the only source of the size. Without the test
  // a negative length would be returned as a size.
  if (response.ContentLength < 0) return Failf("check asset: invalid answer: no Content-Length");
  return std::optional<int64_t>(response.ContentLength);
}

Result<void> Service::PutAsset(const Context& ctx, const std::string& hash, const std::string& extension,
                               const std::string& file, int64_t size, const std::function<void(int64_t)>& on_sent) {
  Request request("PUT", assetPath(hash, extension), "application/octet-stream");
  request.Body.push_back(BodyPiece::FromFile(file, size));
  request.OnSent = on_sent;
  VIRA_TRY(Response response, conn_.Send(ctx, request));
  // Either status counts as success, and the body is not read, so the caller doesn't learn which
  // of the two it was.
  if (response.Status != 200 && response.Status != 201) return Fail(serviceError(response));
  return Ok();
}

Result<bool> Service::RepairAsset(const Context& ctx, const std::string& hash, const std::string& extension,
                                  const std::string& file, int64_t size, const std::function<void(int64_t)>& on_sent) {
  Request request("PUT", assetPath(hash, extension) + "/repair", "application/octet-stream");
  request.Body.push_back(BodyPiece::FromFile(file, size));
  request.OnSent = on_sent;
  VIRA_TRY(Response response, conn_.Send(ctx, request));
  VIRA_TRY(json::object data, expectData("repair asset", response, 200));
  const json::value* repaired = data.if_contains("repaired");
  // Read strictly instead of with boolean(), which would turn a missing member into false and so
  // claim that the stored copy already held this content.
  if (!repaired || !repaired->is_bool()) return Failf("repair asset: invalid answer: no repaired member");
  return repaired->get_bool();
}

namespace {

// The index in assets[begin, end) (ascending by key) of key, if it is there.
std::optional<size_t> askedIndex(const std::vector<AssetSize>& assets, size_t begin, size_t end, std::string_view key) {
  // The search covers one request's share but the result is an index into the whole vector. With
  // keys a, c, e, g and the range [2, 4), "g" gives 3, while "c" gives nothing because an earlier
  // request asked for it. The binary search relies on ascending keys; unsorted ones could be
  // missed.
  auto first = assets.begin() + static_cast<std::ptrdiff_t>(begin),
       last = assets.begin() + static_cast<std::ptrdiff_t>(end);
  auto it = std::lower_bound(first, last, key, [](const AssetSize& a, std::string_view k) { return a.Key < k; });
  if (it == last || it->Key != key) return std::nullopt;
  return static_cast<size_t>(it - assets.begin());
}

}  // namespace

// Splits the assets into consecutive runs [begin, end), sends one request for each and gathers the
// answers in one result. With a limit of 2 assets, five go out as 2, 2 and 1. The first failure
// ends the call and drops what was gathered. With no assets the loop doesn't run and the result is
// empty.
Result<AssetCheck> Service::CheckAssets(const Context& ctx, const std::vector<AssetSize>& assets,
                                        AssetCheckLimits limits) {
  constexpr std::string_view kOpen = R"({"assets":[)", kClose = "]}";
  AssetCheck result;
  // Each asset is named at most once in all the answers together.
  std::vector<bool> answered(assets.size(), false);
  for (size_t begin = 0; begin < assets.size();) {
    std::string body(kOpen);
    size_t end = begin;
    for (; end < assets.size(); ++end) {
      // Serializing the key adds its quotes and escapes. The comma belongs to the entry, so it
      // counts toward the size below.
      std::string entry = fmt::format(R"({}{{"key":{},"size":{}}})", end == begin ? "" : ",",
                                      json::serialize(json::string(assets[end].Key)), assets[end].Size);
      // kClose is counted so that the finished body keeps the bound. Two entries
      // {"key":"a/b.c","size":5} make 11 + 24 + 25 + 2 = 62 bytes: a bound of 62 takes both, a
      // bound of 60 sends the second in a request of its own. An entry that doesn't fit is dropped
      // here and built again, without its comma, as the first of the next body.
      const bool full =
          (limits.Assets > 0 && static_cast<int64_t>(end - begin) >= limits.Assets) ||
          (limits.Bytes > 0 && static_cast<int64_t>(body.size() + entry.size() + kClose.size()) > limits.Bytes);
      // One asset goes out even alone past the bound: the service's refusal
      // says more than a request never sent.
      if (full && end > begin) break;
      body += entry;
    }
    body += kClose;
    Request request("POST", "/api/v1/assets/check", "application/json");
    request.Body.push_back(BodyPiece::FromText(std::move(body)));
    // Set because the check is a POST that only asks and changes nothing in the store.
    request.ReadOnly = true;
    VIRA_TRY(Response response, conn_.Send(ctx, request));
    VIRA_TRY(json::object data, expectData("check assets", response, 200));
    const json::value* missing = data.if_contains("missing");
    const json::value* damaged = data.if_contains("damaged");
    // Both lists must be there even when empty. An absent one taken as empty would make missing or
    // damaged assets look stored.
    if (!missing || !missing->is_array() || !damaged || !damaged->is_array())
      return Failf("check assets: invalid answer: no missing and damaged lists");
    // Accepts a key only if this request asked for it and no answer has named it yet. Both loops
    // below use it, so a key that is listed as missing and as damaged fails too.
    auto claim = [&](const json::value* key) -> Result<std::string> {
      if (!key || !key->is_string()) return Failf("check assets: invalid answer: an asset key is no text");
      std::optional<size_t> index = askedIndex(assets, begin, end, key->get_string());
      if (!index) return Failf("check assets: invalid answer: {} was not asked for", EscapeControls(key->get_string()));
      if (answered[*index]) return Failf("check assets: invalid answer: {} named twice", assets[*index].Key);
      answered[*index] = true;
      return assets[*index].Key;
    };
    for (const json::value& key : missing->get_array()) {
      VIRA_TRY(std::string k, claim(&key));
      result.Missing.push_back(std::move(k));
    }
    for (const json::value& item : damaged->get_array()) {
      if (!item.is_object()) return Failf("check assets: invalid answer: a damaged asset is no object");
      const json::object& o = item.get_object();
      VIRA_TRY(std::string k, claim(o.if_contains("key")));
      // Only the key is required of a damaged asset. Without a reason the text is empty, and
      // without an integer size StoredSize stays unset.
      DamagedAsset d{std::move(k), text(o, "reason"), std::nullopt};
      if (const json::value* size = o.if_contains("size"); size && size->is_int64()) d.StoredSize = size->get_int64();
      result.Damaged.push_back(std::move(d));
    }
    // The first asset of a run is always taken, so end is past begin and the loop comes to its
    // end.
    begin = end;
  }
  return result;
}

bool ServiceInfo::Supports(std::string_view feature) const {
  return std::find(Features.begin(), Features.end(), feature) != Features.end();
}

Result<std::optional<ServiceInfo>> Service::Info(const Context& ctx) {
  VIRA_TRY(Response response, conn_.Send(ctx, Request("GET", "/api/v1/service")));
  // Must come before expectData, which would turn the 404 of a service without this call into an
  // error.
  if (response.Status == 404) return std::optional<ServiceInfo>();
  VIRA_TRY(json::object data, expectData("service information", response, 200));
  ServiceInfo info;
  info.Version = text(data, "version");
  // Features and limits are optional, and entries of another type are skipped rather than refused.
  // A limit that is left out here is absent from the map, not 0.
  if (const json::value* features = data.if_contains("features"); features && features->is_array())
    for (const json::value& f : features->get_array())
      if (f.is_string()) info.Features.emplace_back(f.get_string());
  if (const json::value* limits = data.if_contains("limits"); limits && limits->is_object())
    for (const auto& [name, value] : limits->get_object())
      if (value.is_int64()) info.Limits[std::string(name)] = value.get_int64();
  return info;
}

Result<ReleaseList> Service::ListReleases(const Context& ctx) {
  VIRA_TRY(Response response, conn_.Send(ctx, Request("GET", "/api/v1/releases")));
  VIRA_TRY(json::object data, expectData("list releases", response, 200));
  ReleaseList list;
  list.CurrentID = text(data, "currentReleaseId");
  // An answer without the list gives no releases, but a single entry without an id fails the whole
  // call.
  if (const json::value* releases = data.if_contains("releases"); releases && releases->is_array()) {
    for (const json::value& item : releases->get_array()) {
      // The entries are bare releases, while releaseFrom expects them under "release". The wrapper
      // holds a copy, so data stays whole for DataJSON below; as it has no wasPreview, that field
      // is false in a list.
      json::object wrapped{{"release", item}};
      VIRA_TRY(ReleaseInfo info, releaseFrom("list releases", wrapped));
      list.Releases.push_back(std::move(info));
    }
  }
  // Serialized from the parsed data and not from the structs, so members this client doesn't know
  // are kept.
  list.DataJSON = json::serialize(data);
  return list;
}

// Builds the body from pieces: metadata and manifest from memory, the archive from its file
// between two pieces of text. Their order is the order on the wire, so the archive's header, its
// file and the closing boundary must stay next to each other.
Result<ReleaseInfo> Service::Publish(const Context& ctx, const std::string& metadata, const std::string& manifest,
                                     const std::string& archive_file, int64_t archive_size,
                                     const std::function<void(int64_t)>& on_sent, bool preview) {
  // The boundary must not occur in any of the parts. They are not searched for it; 16 random bytes
  // make a match practically impossible, and if there are none to be had, nothing is sent.
  std::array<unsigned char, 16> random{};
  VIRA_CHECK(platform::SecureRandom(random));
  std::string boundary = "vira-" + HexEncode(random);
  // Opens a part and ends with the empty line that separates its headers from the content. The
  // caller must put "\r\n" after the content, since the next boundary has to begin a line.
  auto part = [&](std::string_view name, std::string_view filename, std::string_view type) {
    return fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n", boundary,
        name, filename, type);
  };
  Request request("POST", preview ? "/api/v1/releases/preview" : "/api/v1/releases",
                  "multipart/form-data; boundary=" + boundary);
  request.Body.push_back(
      BodyPiece::FromText(part("metadata", "metadata.json", "application/json") + metadata + "\r\n"));
  request.Body.push_back(
      BodyPiece::FromText(part("manifest", "manifest.json", "application/json") + manifest + "\r\n"));
  request.Body.push_back(BodyPiece::FromText(part("archive", "site.tar.gz", "application/gzip")));
  request.Body.push_back(BodyPiece::FromFile(archive_file, archive_size));
  // The leading line break belongs to the boundary and not to the archive; the two dashes at the
  // end mark the last part.
  request.Body.push_back(BodyPiece::FromText("\r\n--" + boundary + "--\r\n"));
  request.OnSent = on_sent;
  VIRA_TRY(Response response, conn_.Send(ctx, request));
  // Only 201 means published; any other status, even 200, becomes a service error.
  VIRA_TRY(json::object data, expectData("publish", response, 201));
  return releaseFrom("publish", data);
}

Result<ReleaseInfo> Service::Activate(const Context& ctx, const std::string& id) {
  VIRA_TRY(Response response, conn_.Send(ctx, Request("POST", "/api/v1/releases/" + id + "/activate")));
  VIRA_TRY(json::object data, expectData("activate", response, 200));
  // The one call whose answer is expected to carry wasPreview, which tells whether this activation
  // took a preview live.
  return releaseFrom("activate", data);
}

Result<GCResult> Service::CollectGarbage(const Context& ctx, bool dry_run) {
  Request request("POST", "/api/v1/maintenance/gc", "application/json");
  // The mode is spelled out both ways, so a real run never depends on the service's default.
  request.Body.push_back(BodyPiece::FromText(dry_run ? R"({"dryRun":true})" : R"({"dryRun":false})"));
  VIRA_TRY(Response response, conn_.Send(ctx, request));
  VIRA_TRY(json::object data, expectData("collect garbage", response, 200));
  GCResult result;
  // Taken from the answer and not from the argument, so the summary tells what the service says it
  // did. A missing member reads as false, which replaces the struct's default of true.
  result.DryRun = boolean(data, "dryRun");
  result.CandidateCount = integer(data, "candidateCount");
  result.CandidateBytes = integer(data, "candidateBytes");
  result.DeletedCount = integer(data, "deletedCount");
  result.DeletedBytes = integer(data, "deletedBytes");
  if (const json::value* keys = data.if_contains("sampleKeys"); keys && keys->is_array())
    for (const json::value& k : keys->get_array())
      if (k.is_string()) result.SampleKeys.emplace_back(k.get_string());
  result.DataJSON = json::serialize(data);
  return result;
}

}  // namespace vira::client
