/*
 * Builds ustar header blocks in memory and streams them, followed by file data and zero padding,
 * to the sink. writeHeader is the gate for both entry kinds: it refuses names and sizes the format
 * cannot carry, puts a PAX header ahead of a long name and then writes the entry's own block.
 * AddFile copies data after that and pads it, so the next entry starts on a 512-byte boundary.
 * Close ends the archive.
 */
#include "archive/tar_writer.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>

#include "base/hash_copy.h"
#include "base/limit_reader.h"

namespace vira::archive {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kNameField = 100;
// Eleven octal digits: the largest size a ustar header holds.
constexpr int64_t kMaxOctalSize = (int64_t{1} << 33) - 1;

using Block = std::array<char, kBlock>;

// Fills width - 1 digits and leaves the last byte as the NUL of the zeroed block: mode 0644 in 8
// bytes becomes "0000644". A value with more digits would run into the next field, which is why
// writeHeader limits size.
void putOctal(Block& b, size_t offset, size_t width, int64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::copy(digits.begin(), digits.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
}

void putText(Block& b, size_t offset, std::string_view text) {
  std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
}

Block header(std::string_view name, char type, int64_t size, int mode) {
  Block b{};
  putText(b, 0, name);
  putOctal(b, 100, 8, mode);
  putOctal(b, 108, 8, 0);      // uid
  putOctal(b, 116, 8, 0);      // gid
  putOctal(b, 124, 12, size);  // size
  putOctal(b, 136, 12, 0);     // mtime
  b[156] = type;
  putText(b, 257,
          std::string_view("ustar\0"
                           "00",
                           8));
  putOctal(b, 329, 8, 0);  // devmajor
  putOctal(b, 337, 8, 0);  // devminor
  // The checksum is taken with its own field read as spaces.
  std::fill(b.begin() + 148, b.begin() + 156, ' ');
  // At most 512 * 255 = 130560, octal 377000, so six digits are always enough.
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  std::string check = fmt::format("{:06o}", sum);
  putText(b, 148, check);
  b[154] = '\0';
  b[155] = ' ';
  return b;
}

// One PAX record: "<length> <key>=<value>\n", the length counting itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  size_t rest = key.size() + value.size() + 3;  // ' ', '=', '\n'
  // The length includes its own digits, so it is raised until it agrees with itself. A 101-byte
  // path gives rest 108: the first guess 109 becomes 3 + 108 = 111, which holds.
  size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) len = std::to_string(len).size() + rest;
  return fmt::format("{} {}={}\n", len, key, value);
}

}  // namespace

int64_t TarWriter::ExtendedHeaderBytes(std::string_view name) {
  if (name.size() <= kNameField) return 0;
  return static_cast<int64_t>(paxRecord("path", name).size());
}

Result<void> TarWriter::pad(int64_t size) {
  size_t tail = static_cast<size_t>(size % static_cast<int64_t>(kBlock));
  if (tail == 0) return Ok();
  static const Block zeros{};
  return out_.Write(std::string_view(zeros.data(), kBlock - tail));
}

Result<void> TarWriter::writeHeader(std::string_view name, char type, int64_t size, int mode) {
  if (name.empty()) return Failf("tar: empty entry name");
  if (name.find('\0') != std::string_view::npos) return Failf("tar: entry name holds a NUL byte");
  if (size < 0 || size > kMaxOctalSize) return Failf("tar: {}: size {} cannot be written", name, size);
  if (name.size() > kNameField) {
    std::string record = paxRecord("path", name);
    // The extended header's own name only has to fit; readers replace it.
    Block pax = header("././@PaxHeader", 'x', static_cast<int64_t>(record.size()), 0644);
    VIRA_CHECK(out_.Write(std::string_view(pax.data(), pax.size())));
    VIRA_CHECK(out_.Write(record));
    VIRA_CHECK(pad(static_cast<int64_t>(record.size())));
    name = name.substr(0, kNameField);
  }
  Block b = header(name, type, size, mode);
  return out_.Write(std::string_view(b.data(), b.size()));
}

Result<void> TarWriter::AddDirectory(std::string_view name) {
  std::string dir(name);
  // The slash goes on before the length is tested, so a 100-byte name becomes 101 and gets a PAX
  // header.
  if (!dir.ends_with('/')) dir += '/';
  return writeHeader(dir, '5', 0, 0755);
}

Result<void> TarWriter::AddFile(const Context& ctx, std::string_view name, int64_t size, Reader& data) {
  VIRA_CHECK(writeHeader(name, '0', size, 0644));
  Error changed = Errorf("tar: {}: file changed size while archived", name);
  LimitReader exact(data, size, changed);
  VIRA_TRY(Hashed copied, HashCopy(ctx, exact, &out_));
  // The header with the promised size is already out, so a short copy can be reported but not
  // corrected.
  if (copied.size != size) return Fail(changed);
  return pad(size);
}

Result<void> TarWriter::Close() {
  static const std::array<char, 2 * kBlock> zeros{};
  return out_.Write(std::string_view(zeros.data(), zeros.size()));
}

}  // namespace vira::archive
