// What a client may ask of the service before it deploys: the version, the
// limits an upload must keep and the extensions of the protocol it speaks.
// A client that finds no such endpoint (404) talks to an older service and
// keeps to the requests every version answers.
#include "api/handler.h"
#include "api/internal/call.h"
#include "api/internal/envelope.h"

namespace vira::api {

namespace json = boost::json;

namespace {

// The extensions beyond the first protocol this service speaks, by name:
// "preview" is POST /api/v1/releases/preview, "assets-check" is POST
// /api/v1/assets/check.
constexpr std::string_view kFeatures[] = {"preview", "assets-check"};

}  // namespace

void Handler::handleServiceInfo(const Call& c) const {
  const release::Limits& l = o_.Limits;
  // Named as in the configuration file, where an operator changes them.
  json::object limits = SortedObject({{"requestBytes", l.RequestBytes},
                                      {"metadataBytes", l.MetadataBytes},
                                      {"manifestBytes", l.ManifestBytes},
                                      {"manifestAssets", l.ManifestAssets},
                                      {"fileBytes", l.FileBytes},
                                      {"unpackedBytes", l.UnpackedBytes},
                                      {"entries", l.Entries},
                                      {"compressionRatioThresholdBytes", l.CompressionRatioThreshold},
                                      {"maxCompressionRatio", l.MaxCompressionRatio}});
  json::array features(std::begin(kFeatures), std::end(kFeatures));
  WriteSuccess(
      c.rec, 200,
      SortedObject({{"features", std::move(features)}, {"limits", std::move(limits)}, {"version", o_.Version}}));
}

}  // namespace vira::api
