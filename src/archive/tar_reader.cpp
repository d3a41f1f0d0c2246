/*
 * Walks a tar stream block by block and turns headers into entries. Next first skips whatever the
 * previous entry left unread, then checks a header block, folds extended headers into local
 * overrides and goes on until an ordinary header yields an entry. It leaves the entry's data and
 * padding sizes in remaining_ and padding_; Read counts the first down, and the following Next
 * uses up both. block_ serves both as header buffer and as scratch space for skipping, so header
 * values are taken out of it before a skip.
 */
#include "archive/tar_reader.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/hash_copy.h"

namespace vira::archive {
namespace {

constexpr int64_t kBlockSize = 512;
// Extended headers are held in memory; real ones are a few hundred bytes.
constexpr int64_t kMaxSpecialSize = 1 << 20;

// Header field offsets and lengths.
struct Field {
  size_t offset;
  size_t length;
};
constexpr Field kName{0, 100};
constexpr Field kSize{124, 12};
constexpr Field kChecksum{148, 8};
constexpr size_t kTypeOffset = 156;
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kPrefix{345, 155};
constexpr Field kStarPrefix{345, 131};
constexpr Field kStarTrailer{508, 4};

Error headerError(std::string_view what) { return Error("tar: " + std::string(what)); }

std::string_view fieldOf(const std::array<char, 512>& block, Field f) {
  return std::string_view(block.data() + f.offset, f.length);
}

// The text up to the first NUL.
std::string_view cString(std::string_view text) { return text.substr(0, text.find('\0')); }

bool isZeroBlock(const std::array<char, 512>& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
}

// Octal text padded with spaces or NULs, or GNU base-256 (two's complement,
// big-endian, marked by the top bit of the first byte).
Result<int64_t> parseNumeric(std::string_view text) {
  // For negative values each byte is inverted while accumulating and the result is inverted back
  // at the end: twelve 0xff bytes gather as x = 0 and return ~0 = -1. The marker bit is masked
  // from the first byte.
  if (!text.empty() && (static_cast<unsigned char>(text[0]) & 0x80)) {
    const unsigned char invert = (static_cast<unsigned char>(text[0]) & 0x40) ? 0xff : 0;
    uint64_t x = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]) ^ invert;
      if (i == 0) c &= 0x7f;
      // Tested before the shift, because a nonzero top byte would be pushed out of the 64 bits and
      // lost unnoticed.
      if ((x >> 56) > 0) return Fail(headerError("numeric field out of range"));
      x = x << 8 | c;
    }
    if ((x >> 63) > 0) return Fail(headerError("numeric field out of range"));
    return invert ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
  }
  size_t begin = text.find_first_not_of(std::string_view(" \0", 2));
  if (begin == std::string_view::npos) return int64_t{0};
  size_t end = text.find_last_not_of(std::string_view(" \0", 2)) + 1;
  // Trimming has removed the padding at both ends; a NUL still inside cuts the number there,
  // whereas a space left among the digits makes the parse fail.
  std::string_view digits = cString(text.substr(begin, end - begin));
  uint64_t x = 0;
  auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), x, 8);
  if (err != std::errc() || ptr != digits.data() + digits.size() || x > INT64_MAX)
    return Fail(headerError("invalid numeric field"));
  return static_cast<int64_t>(x);
}

// Writers differ in whether they sum the bytes as signed or unsigned; both
// sums are accepted.
Result<void> verifyChecksum(const std::array<char, 512>& block) {
  VIRA_TRY(int64_t stored, parseNumeric(fieldOf(block, kChecksum)));
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    // The sum was taken before the checksum was known, with this field as spaces, so its eight
    // bytes count as 8 * 32 = 256 here too.
    char c = in_field ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  if (stored != unsigned_sum && stored != signed_sum) return Fail(headerError("invalid header checksum"));
  return Ok();
}

// The name from the name field and, in the ustar forms, the prefix field.
std::string headerName(const std::array<char, 512>& block) {
  std::string name(cString(fieldOf(block, kName)));
  const bool ustar = fieldOf(block, kMagic) == std::string_view("ustar\0", 6) && fieldOf(block, kVersion) == "00";
  if (!ustar) return name;  // the GNU and old forms have no prefix field
  // The star form has a shorter prefix, 131 bytes instead of 155, so the trailer decides where the
  // prefix text must stop.
  const bool star = fieldOf(block, kStarTrailer) == std::string_view("tar\0", 4);
  std::string_view prefix = cString(fieldOf(block, star ? kStarPrefix : kPrefix));
  if (prefix.empty()) return name;
  return std::string(prefix) + "/" + name;
}

// Entry types that never carry data, whatever their size field says.
bool isHeaderOnlyType(char type) {
  return type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
}

// What the PAX records of one extended header change in the next entry.
struct PAXOverrides {
  std::optional<std::string> path;
  std::optional<int64_t> size;
  bool sparse = false;
};

// Records read "<length> <key>=<value>\n", the length counting the whole
// record. An empty value leaves the field as the header has it.
Result<void> parsePAXRecords(std::string_view data, PAXOverrides* out) {
  while (!data.empty()) {
    size_t space = data.find(' ');
    if (space == std::string_view::npos) return Fail(headerError("invalid PAX record"));
    int64_t length = 0;
    auto [ptr, err] = std::from_chars(data.data(), data.data() + space, length, 10);
    // The length must reach past the space and the newline, or the substr below would get a
    // negative count. For "12 path=a/b\n" the space is at 2, so the record is the 8 bytes from
    // offset 3, "path=a/b".
    if (err != std::errc() || ptr != data.data() + space || length <= static_cast<int64_t>(space) + 1 ||
        length > static_cast<int64_t>(data.size()) || data[length - 1] != '\n')
      return Fail(headerError("invalid PAX record"));
    std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return Fail(headerError("invalid PAX record"));
    std::string_view key = record.substr(0, eq);
    std::string_view value = record.substr(eq + 1);
    // Looked at before the empty-value test, so that a sparse key counts even with no value.
    if (key.starts_with("GNU.sparse.")) {
      out->sparse = true;
    } else if (value.empty()) {
      continue;
    } else if (key == "path") {
      out->path = std::string(value);
    } else if (key == "size") {
      int64_t size = 0;
      auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), size, 10);
      if (e != std::errc() || p != value.data() + value.size() || size < 0)
        return Fail(headerError("invalid PAX size"));
      out->size = size;
    }
  }
  return Ok();
}

}  // namespace

Result<bool> TarReader::readBlock(Block& block) {
  VIRA_TRY(size_t n, ReadFull(stream_, block));
  if (n == 0) return false;
  if (n < block.size()) return Fail(headerError("unexpected end of stream"));
  return true;
}

Result<void> TarReader::skip(const Context& ctx, int64_t n) {
  // Starts at the threshold so that ctx is tested before the first byte is read, even for a short
  // skip.
  int64_t since_check = static_cast<int64_t>(kCopyBlockBytes);
  while (n > 0) {
    if (since_check >= static_cast<int64_t>(kCopyBlockBytes)) {
      VIRA_CHECK(ctx.Check());
      since_check = 0;
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(n, kBlockSize));
    VIRA_TRY(size_t got, ReadFull(stream_, std::span(block_).first(want)));
    if (got < want) return Fail(headerError("unexpected end of stream"));
    n -= static_cast<int64_t>(got);
    since_check += static_cast<int64_t>(got);
  }
  return Ok();
}

// The data of an extended header, with its padding consumed.
Result<std::string> TarReader::readSpecial(const Context& ctx, int64_t size) {
  // The limit comes before the allocation, so a header claiming a huge size costs no memory.
  if (size < 0 || size > kMaxSpecialSize) return Fail(headerError("extended header too large"));
  std::string data(static_cast<size_t>(size), '\0');
  VIRA_TRY(size_t got, ReadFull(stream_, data));
  if (got < data.size()) return Fail(headerError("unexpected end of stream"));
  // For 700 bytes the last block holds 188, leaving 324 to skip; the outer remainder turns 512
  // into 0 when the data ends on a boundary.
  VIRA_CHECK(skip(ctx, (kBlockSize - size % kBlockSize) % kBlockSize));
  return data;
}

Result<std::optional<TarHeader>> TarReader::Next(const Context& ctx) {
  if (ended_) return std::nullopt;
  // Apart: a PAX size may be as large as int64_t holds, and the sum beyond.
  VIRA_CHECK(skip(ctx, remaining_));
  VIRA_CHECK(skip(ctx, padding_));
  remaining_ = 0;
  padding_ = 0;

  // Local to the call, so overrides reach just the next ordinary entry and never a later one.
  PAXOverrides pax;
  std::optional<std::string> long_name;
  std::string kinds_seen;  // of 'x', 'L' and 'K'
  int64_t extended_bytes = 0;
  for (;;) {
    VIRA_CHECK(ctx.Check());
    VIRA_TRY(bool got, readBlock(block_));
    if (!got) {
      ended_ = true;
      return std::nullopt;
    }
    if (isZeroBlock(block_)) {
      VIRA_TRY(bool second, readBlock(block_));
      if (second && !isZeroBlock(block_)) return Fail(headerError("data after a zero block"));
      ended_ = true;
      return std::nullopt;
    }
    VIRA_CHECK(verifyChecksum(block_));
    VIRA_TRY(int64_t size, parseNumeric(fieldOf(block_, kSize)));
    // Only the base-256 form can get here negative, and skip would pass over nothing for such a
    // count.
    if (size < 0) return Fail(headerError("negative size"));
    const char type = block_[kTypeOffset];

    if (type == 'x' || type == 'L' || type == 'K') {
      if (kinds_seen.find(type) != std::string::npos) return Fail(headerError("repeated extended header"));
      kinds_seen.push_back(type);
      extended_bytes += size;
    }
    if (type == 'x') {
      VIRA_TRY(std::string records, readSpecial(ctx, size));
      VIRA_CHECK(parsePAXRecords(records, &pax));
      continue;
    }
    if (type == 'L' || type == 'K') {
      VIRA_TRY(std::string data, readSpecial(ctx, size));
      // A 'K' block, GNU's long link target, is read to keep the stream in step and then dropped,
      // since TarHeader has no link field.
      if (type == 'L') long_name = std::string(cString(data));
      continue;
    }

    TarHeader header;
    header.Name = headerName(block_);
    if (pax.path) header.Name = *pax.path;
    // Assigned last, so a GNU long name wins over a PAX path whichever came first in the stream.
    if (long_name) header.Name = *long_name;
    header.Size = pax.size.value_or(size);
    header.Type = type;
    // Depends on the merged name, so it must follow the assignments above.
    if (type == '\0') header.Type = header.Name.ends_with('/') ? '5' : '0';
    if (pax.sparse) header.Type = 'S';

    // Uses the type as resolved above: an old-style NUL entry named "dir/" has become '5' and so
    // carries no data.
    header.DataSize = isHeaderOnlyType(header.Type) ? 0 : header.Size;
    header.ExtendedHeaders = static_cast<int64_t>(kinds_seen.size());
    header.ExtendedBytes = extended_bytes;
    remaining_ = header.DataSize;
    padding_ = (kBlockSize - remaining_ % kBlockSize) % kBlockSize;
    return header;
  }
}

Result<size_t> TarReader::Read(std::span<char> buf) {
  if (remaining_ == 0 || buf.empty()) return size_t{0};
  // Clipped so that a large buffer cannot take in the padding or the next header.
  if (static_cast<int64_t>(buf.size()) > remaining_) buf = buf.first(static_cast<size_t>(remaining_));
  VIRA_TRY(size_t n, stream_.Read(buf));
  if (n == 0) return Fail(headerError("unexpected end of stream"));
  remaining_ -= static_cast<int64_t>(n);
  return n;
}

}  // namespace vira::archive
