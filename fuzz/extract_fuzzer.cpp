// archive::ExtractTarGzip on arbitrary archives, into a fresh directory that
// is removed after each input.
//
// Input: one mode byte, then the data. Mode bit 0 set: the data is the
// archive as it arrives (the gzip layer is fuzzed too). Clear: the data is a
// tar stream that this target compresses, so mutations reach the tar reader
// instead of breaking the deflate stream. Mode bit 1 set: every non-zero
// 512-byte block of the tar stream gets a correct header checksum first, so
// mutations of headers get past the checksum test.
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "archive/errors.h"
#include "archive/extract.h"
#include "base/context.h"
#include "base/io.h"
#include "fuzz_util.h"

using namespace vira;

namespace {

const archive::ExtractLimits kLimits{
    .FileBytes = 4096,
    .UnpackedBytes = 16384,
    .Entries = 32,
    .CompressionRatioThresholdBytes = 2048,
    .MaxCompressionRatio = 50,
};

std::string gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void fixChecksums(std::string& tar) {
  for (size_t at = 0; at + 512 <= tar.size(); at += 512) {
    char* block = tar.data() + at;
    bool zero = true;
    for (size_t i = 0; i < 512 && zero; ++i) zero = block[i] == 0;
    if (zero) continue;
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    snprintf(block + 148, 8, "%06o", sum);
    block[155] = ' ';
  }
}

// What a successful extraction promises: directories and regular files only,
// with the fixed modes, within the limits. Every file and directory it made
// came from a header or counted as one, so there are no more than Entries.
void checkTree(const std::string& dest) {
  namespace fs = std::filesystem;
  int64_t total = 0;
  int64_t made = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    FUZZ_CHECK(++made <= kLimits.Entries);
    struct stat st;
    FUZZ_CHECK(::lstat(entry.path().c_str(), &st) == 0);
    if (S_ISDIR(st.st_mode)) {
      FUZZ_CHECK((st.st_mode & 07777) == 0755);
      continue;
    }
    FUZZ_CHECK(S_ISREG(st.st_mode));
    FUZZ_CHECK((st.st_mode & 07777) == 0644);
    FUZZ_CHECK(st.st_size <= kLimits.FileBytes);
    total += st.st_size;
  }
  FUZZ_CHECK(total <= kLimits.UnpackedBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  const uint8_t mode = data[0];
  std::string archive(fuzz::AsText(data + 1, size - 1));
  if (!(mode & 1)) {
    if (mode & 2) fixChecksums(archive);
    archive = gzip(archive);
  }

  const std::string dest = fuzz::ScratchDir() + "/release";
  StringReader reader(std::move(archive));
  auto extracted = archive::ExtractTarGzip(Context::Background(), &reader, dest, kLimits);
  if (extracted) {
    checkTree(dest);
  } else {
    // The HTTP layer answers these kinds with 400 and 413; anything else
    // would be answered as a server fault.
    FUZZ_CHECK(As<archive::LimitError>(extracted.error()) || As<archive::ArchiveError>(extracted.error()));
  }
  fuzz::RemoveTree(dest);
  return 0;
}
