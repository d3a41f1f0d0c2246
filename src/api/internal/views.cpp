/*
 * Builds the JSON objects that show releases and tokens to clients. Both functions only copy
 * fields out of the records given, and write a missing value as null instead of leaving its member
 * out. Release views keep the order of the assignments, while token views go through SortedObject.
 */
#include "api/internal/views.h"

#include "api/internal/envelope.h"
#include "base/timefmt.h"

namespace vira::api::internal {

namespace json = boost::json;

json::object summaryView(const release::Summary& s) {
  json::object theme_commits;  // std::map gives ascending key order
  for (const auto& [name, commit] : s.ThemeCommits) theme_commits[name] = commit;
  // Stays null when there are no dirty sources, so clients never see an empty array here.
  json::value dirty_sources = nullptr;
  if (!s.DirtySources.empty()) dirty_sources = json::array(s.DirtySources.begin(), s.DirtySources.end());

  // Boost.JSON objects keep insertion order, so moving a line below changes the text that clients
  // receive.
  json::object view;
  view["id"] = s.ID;
  view["createdAt"] = s.CreatedAt;
  view["blogCommit"] = s.BlogCommit;
  view["themeCommits"] = std::move(theme_commits);
  view["razVersion"] = s.RAZVersion;
  view["viraVersion"] = s.VIRAVersion;
  view["tokenName"] = s.TokenName;
  view["buildDurationMs"] = s.BuildDurationMS;
  view["dirty"] = s.Dirty;
  view["dirtySources"] = std::move(dirty_sources);
  view["manifestSha256"] = s.ManifestSHA256;
  view["manifestSize"] = s.ManifestSize;
  view["archiveSha256"] = s.ArchiveSHA256;
  view["archiveSize"] = s.ArchiveSize;
  view["isCurrent"] = s.IsCurrent;
  // Only where there are previews, so that a service that never published
  // one answers with exactly the members it always had.
  if (s.Preview) view["preview"] = true;
  return view;
}

json::array tokenViews(const std::vector<token::Token>& tokens) {
  json::array views;
  for (const token::Token& t : tokens) {
    // Null marks a token that has not been revoked.
    json::value revoked_at = nullptr;
    if (t.RevokedAt) revoked_at = FormatRFC3339UTC(*t.RevokedAt);
    // SortedObject decides the written order: createdAt, id, name, permission, revokedAt.
    views.push_back(SortedObject({{"id", t.ID},
                                  {"name", t.Name},
                                  {"permission", t.Permission.text()},
                                  {"createdAt", FormatRFC3339UTC(t.CreatedAt)},
                                  {"revokedAt", revoked_at}}));
  }
  return views;
}

}  // namespace vira::api::internal
