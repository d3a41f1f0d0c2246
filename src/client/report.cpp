/*
 * Turns results of the client's calls into finished text and leaves the printing to the caller.
 * The functions keep no state and do no I/O, so the same result gives the same text. Strings that
 * came from the service or from file names pass through an escape before they are returned, in the
 * plain text one by one and in the JSON once over the whole document.
 */
#include "client/report.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/encoding.h"

namespace vira::client {

namespace json = boost::json;

// The order of the cases matters: dry_run is tested first, because a dry run would otherwise be
// reported by its Published flag, and Preview is looked at only once something was published. The
// repair, archive and time lines below the cases are common to all four.
std::string DeploySummary(const DeployResult& r, bool dry_run, int64_t duration_ms) {
  std::string out;
  if (dry_run) {
    out += "dry run: nothing uploaded or published\n";
    if (r.Unchanged)
      out += fmt::format("the current release {} holds the same archive and manifest\n", EscapeControls(r.ReleaseID));
    out += fmt::format("assets: {} to upload, {} already stored\n", r.AssetsMissing, r.AssetsStored);
    if (r.AssetsDamaged > 0)
      out += fmt::format("warning: {} stored copies are damaged; --repair with an admin token replaces them\n",
                         r.AssetsDamaged);
  } else if (!r.Published) {
    out += fmt::format("nothing changed: the current release {} holds the same archive and manifest\n",
                       EscapeControls(r.ReleaseID));
    out += fmt::format("assets: {} already stored\n", r.AssetsStored);
    // An unchanged deploy can still find assets of the current release gone from the store, so
    // this case warns instead of counting uploads.
    if (r.AssetsMissing > 0)
      out +=
          fmt::format("warning: {} assets of it are missing from the store; --force uploads them and publishes again\n",
                      r.AssetsMissing);
    if (r.AssetsDamaged > 0)
      out += fmt::format("warning: {} stored copies are damaged; --force --repair with an admin token replaces them\n",
                         r.AssetsDamaged);
  } else if (r.Preview) {
    out += fmt::format("published preview {}: stored, not live\n", EscapeControls(r.ReleaseID));
    out += fmt::format("preview: {}\n", EscapeControls(r.PreviewURL));
    out += fmt::format("make it live: vira releases activate {}\n", EscapeControls(r.ReleaseID));
    out += fmt::format("assets: {} uploaded, {} already stored\n", r.AssetsUploaded, r.AssetsStored);
  } else {
    out += fmt::format("published release {}\n", EscapeControls(r.ReleaseID));
    if (!r.LiveURL.empty()) out += fmt::format("live: {}\n", EscapeControls(r.LiveURL));
    out += fmt::format("assets: {} uploaded, {} already stored\n", r.AssetsUploaded, r.AssetsStored);
  }
  if (r.AssetsRepaired > 0) out += fmt::format("repaired {} damaged stored copies\n", r.AssetsRepaired);
  out += fmt::format("archive: {} bytes, {} entries\n", r.ArchiveSize, r.Entries);
  // The remainder is padded to three digits: 61005 ms prints as "61.005 s", where without the
  // padding it would read "61.5 s".
  out += fmt::format("time: {}.{:03} s\n", duration_ms / 1000, duration_ms % 1000);
  return out;
}

std::string ProgressLine(const DeployProgress& p, double seconds) {
  double mib = static_cast<double>(p.BytesSent) / (1 << 20);
  // At the very start no time has passed, and the division would print "inf". Otherwise 5242880
  // bytes in 2 seconds are 5.0 MiB at 2.5 MiB/s.
  double rate = seconds > 0 ? mib / seconds : 0;
  if (p.Phase == "release") return fmt::format("sending the release: {:.1f} MiB sent, {:.1f} MiB/s", mib, rate);
  return fmt::format("assets: {}/{} checked, {} uploaded, {:.1f} MiB, {:.1f} MiB/s", p.AssetsChecked, p.AssetsTotal,
                     p.AssetsUploaded, mib, rate);
}

std::string DeployJSON(const DeployResult& r, bool dry_run, int64_t duration_ms) {
  json::object o;
  // Null rather than "", so a script can tell that there is no release without comparing text.
  o["releaseId"] = r.ReleaseID.empty() ? json::value(nullptr) : json::value(r.ReleaseID);
  o["published"] = r.Published;
  o["preview"] = r.Preview;
  // previewUrl and liveUrl are left out when they don't apply, so a script has to test for them;
  // the other members are always there.
  if (r.Preview) o["previewUrl"] = r.PreviewURL;
  if (!r.LiveURL.empty()) o["liveUrl"] = r.LiveURL;
  o["unchanged"] = r.Unchanged;
  o["dryRun"] = dry_run;
  o["assetsUploaded"] = r.AssetsUploaded;
  o["assetsStored"] = r.AssetsStored;
  o["assetsMissing"] = r.AssetsMissing;
  o["assetsRepaired"] = r.AssetsRepaired;
  o["assetsDamaged"] = r.AssetsDamaged;
  o["archiveSize"] = r.ArchiveSize;
  o["archiveSha256"] = r.ArchiveSHA256;
  o["manifestSha256"] = r.ManifestSHA256;
  o["entries"] = r.Entries;
  o["durationMs"] = duration_ms;
  // The members above hold the texts unescaped. Escaping the serialized document covers them all,
  // including any member added later.
  return EscapeControlsInJSON(json::serialize(o)) + "\n";
}

std::string ReleasesTable(const ReleaseList& list) {
  if (list.Releases.empty()) return "no releases\n";
  std::string out =
      fmt::format("{:<1} {:<28} {:<20} {:<12} {:<16} {:>12}\n", "", "ID", "CREATED", "BLOG COMMIT", "TOKEN", "ARCHIVE");
  // Every field is the service's text and goes to a terminal: escaped.
  bool previews = false;
  for (const ReleaseInfo& r : list.Releases) {
    previews = previews || r.Preview;
    // The current release gets "*" even if it is flagged as a preview. The commit is cut to 12
    // characters before it is escaped, so the cut can't split an escape, and "+" marks a dirty
    // one.
    out += fmt::format("{:<1} {:<28} {:<20} {:<12} {:<16} {:>12}\n",
                       r.ID == list.CurrentID ? "*"
                       : r.Preview            ? "p"
                                              : "",
                       EscapeControls(r.ID), EscapeControls(r.CreatedAt),
                       EscapeControls(r.BlogCommit.substr(0, 12)) + (r.Dirty ? "+" : ""), EscapeControls(r.TokenName),
                       r.ArchiveSize);
  }
  if (previews) out += "* current, p preview (never live; vira releases activate <id> makes it live)\n";
  return out;
}

namespace {

// ": a, b, c" naming the first ten paths, then " and <n> more".
std::string namedPaths(const std::vector<std::string>& paths) {
  constexpr size_t kShown = 10;
  std::string out = ":";
  for (size_t i = 0; i < paths.size() && i < kShown; ++i)
    out += fmt::format("{} {}", i == 0 ? "" : ",", EscapeControls(paths[i]));
  // With 12 paths, ten are named and this adds " and 2 more"; with exactly ten it adds nothing.
  if (paths.size() > kShown) out += fmt::format(" and {} more", paths.size() - kShown);
  return out;
}

}  // namespace

// An empty list still gives a line, "left out 0 paths ...", so a caller that wants silence must
// test for it first.
std::string LeftOutNotice(const std::vector<std::string>& left_out) {
  return fmt::format("left out {} {} beginning with \".\"{} (--include-dotfile <path> publishes one)\n",
                     left_out.size(), left_out.size() == 1 ? "path" : "paths", namedPaths(left_out));
}

std::string AssetsLeftOutNotice(const std::vector<std::string>& left_out) {
  return fmt::format("assets: left out {} {} that {} no media{}\n", left_out.size(),
                     left_out.size() == 1 ? "file" : "files", left_out.size() == 1 ? "is" : "are",
                     namedPaths(left_out));
}

// The wording follows the DryRun of the result, not what the user asked for. After a real run the
// deleted count stands beside the number found, so a difference between the two shows.
std::string GCSummary(const GCResult& r) {
  if (r.DryRun)
    return fmt::format("dry run: {} unreferenced assets, {} bytes would be removed\n", r.CandidateCount,
                       r.CandidateBytes);
  return fmt::format("removed {} unreferenced assets, {} bytes (of {} found)\n", r.DeletedCount, r.DeletedBytes,
                     r.CandidateCount);
}

}  // namespace vira::client
