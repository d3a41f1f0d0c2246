/*
 * Creates and checks release IDs and copies a release into its JSON view. NewID and ValidID must
 * keep to one shape: an ID that ValidID refuses could be published, but GC would then fail on its
 * manifest.
 */
#include "release/record.h"

#include <chrono>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "platform/random.h"

namespace vira::release {

const Error ErrInvalidReleaseID = Error::Sentinel("invalid release ID");
const Error ErrReleaseNotFound = Error::Sentinel("release not found");

Summary Release::Summarize(bool is_current) const {
  // Filled by position, so the order must match the members of Summary; two swapped strings would
  // still compile.
  return Summary{ID,
                 FormatRFC3339UTC(CreatedAt),
                 BlogCommit,
                 ThemeCommits,
                 RAZVersion,
                 VIRAVersion,
                 TokenName,
                 BuildDurationMS,
                 Dirty,
                 DirtySources,
                 ManifestSHA256,
                 ManifestSize,
                 ArchiveSHA256,
                 ArchiveSize,
                 is_current,
                 Preview};
}

Result<std::string> NewID(SystemTime t) {
  // Three bytes give six hex digits, about 16.7 million values for each second. Repeats remain
  // possible, so nextID looks for an existing release.
  unsigned char suffix[3];
  if (auto r = platform::SecureRandom(suffix); !r) return Failf("generate release ID: {}", r.error());
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  // 5 March 2024, 14:07:09 UTC gives 20240305T140709Z- and then the suffix.
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z-{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), HexEncode(suffix));
}

bool ValidID(std::string_view id) {
  // Here d stands for a digit and h for a lower-case hex digit; other characters must match
  // exactly.
  static constexpr std::string_view kShape = "ddddddddTddddddZ-hhhhhh";
  if (id.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    char c = id[i];
    switch (kShape[i]) {
      case 'd':
        if (c < '0' || c > '9') return false;
        break;
      case 'h':
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        break;
      default:
        if (c != kShape[i]) return false;
    }
  }
  // Runs only after the shape check, so each slice holds digits only.
  auto num = [&](size_t pos, size_t len) { return DigitsValue(id.substr(pos, len)); };
  using namespace std::chrono;
  year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(4, 2))), day(static_cast<unsigned>(num(6, 2)))};
  // Refuses well-shaped but impossible moments, such as 20230229 or a seconds value of 60.
  return ymd.ok() && num(9, 2) <= 23 && num(11, 2) <= 59 && num(13, 2) <= 59;
}

}  // namespace vira::release
