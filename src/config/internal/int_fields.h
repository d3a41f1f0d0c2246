// The integer fields of the configuration record, with their YAML key, their
// environment variable and their least valid value, in the record's order.
// The YAML decoder, the environment overlay and Validate all walk this one
// table.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/vira.h"

namespace vira::config::internal {

struct IntField {
  std::string_view key;       // YAML key, also the name in validation messages
  std::string_view variable;  // environment variable
  int64_t VIRA::*field;
  int64_t min = 1;  // Validate: "<key> must be a positive integer" below 1
};

inline constexpr IntField kIntFields[] = {
    {"keepReleases", "ROZAZEZ_VIRA_KEEP_RELEASES", &VIRA::KeepReleases},
    {"requestBytes", "ROZAZEZ_VIRA_REQUEST_BYTES", &VIRA::RequestBytes},
    {"metadataBytes", "ROZAZEZ_VIRA_METADATA_BYTES", &VIRA::MetadataBytes},
    {"manifestBytes", "ROZAZEZ_VIRA_MANIFEST_BYTES", &VIRA::ManifestBytes},
    {"manifestAssets", "ROZAZEZ_VIRA_MANIFEST_ASSETS", &VIRA::ManifestAssets},
    {"fileBytes", "ROZAZEZ_VIRA_FILE_BYTES", &VIRA::FileBytes},
    {"unpackedBytes", "ROZAZEZ_VIRA_UNPACKED_BYTES", &VIRA::UnpackedBytes},
    {"entries", "ROZAZEZ_VIRA_ENTRIES", &VIRA::Entries},
    {"compressionRatioThresholdBytes", "ROZAZEZ_VIRA_COMPRESSION_RATIO_THRESHOLD_BYTES",
     &VIRA::CompressionRatioThresholdBytes},
    {"maxCompressionRatio", "ROZAZEZ_VIRA_MAX_COMPRESSION_RATIO", &VIRA::MaxCompressionRatio},
    {"keepPreviews", "ROZAZEZ_VIRA_KEEP_PREVIEWS", &VIRA::KeepPreviews},
    {"bodyIdleTimeoutSeconds", "ROZAZEZ_VIRA_BODY_IDLE_TIMEOUT_SECONDS", &VIRA::BodyIdleTimeoutSeconds},
    {"bodyTimeoutSeconds", "ROZAZEZ_VIRA_BODY_TIMEOUT_SECONDS", &VIRA::BodyTimeoutSeconds, 0},
    {"gcMinAssetAgeSeconds", "ROZAZEZ_VIRA_GC_MIN_ASSET_AGE_SECONDS", &VIRA::GCMinAssetAgeSeconds, 0},
};

// The boolean fields, decoded from true/false (YAML) and true/false/1/0
// (environment).
struct BoolField {
  std::string_view key;
  std::string_view variable;
  bool VIRA::*field;
};

inline constexpr BoolField kBoolFields[] = {
    {"logErrorText", "ROZAZEZ_VIRA_LOG_ERROR_TEXT", &VIRA::LogErrorText},
};

}  // namespace vira::config::internal
