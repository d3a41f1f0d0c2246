// config::ResolveVIRA on an arbitrary vira.yaml (libfyaml underneath, our
// strict decoder and the validation on top), with an empty environment.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/path.h"
#include "config/vira.h"
#include "fuzz_util.h"

using namespace vira;

namespace {

void writeFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    FUZZ_CHECK(n > 0);
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::ScratchDir() + "/vira.yaml";
  writeFile(path, fuzz::AsText(data, size));
  auto cfg = config::ResolveVIRA(path, config::LookupEnv());
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().message().empty());
    return 0;
  }
  // What a valid configuration promises the rest of the service.
  FUZZ_CHECK(IsAbsPath(cfg->DataDir) && CleanPath(cfg->DataDir) == cfg->DataDir);
  FUZZ_CHECK(cfg->DataDir != "/");
  FUZZ_CHECK(!cfg->HTTPAddr.empty());
  for (int64_t limit : {cfg->KeepReleases, cfg->RequestBytes, cfg->MetadataBytes, cfg->ManifestBytes,
                        cfg->ManifestAssets, cfg->FileBytes, cfg->UnpackedBytes, cfg->Entries,
                        cfg->CompressionRatioThresholdBytes, cfg->MaxCompressionRatio})
    FUZZ_CHECK(limit > 0);
  return 0;
}
