// make_archive.py's recipes written in-process, byte for byte as Python's
// tarfile lays the tar stream out: for hosts where no Python can be counted
// on (Windows). The recipe language is the script's (see its docstring), so
// a test's table of cases reads the same on every host. The one difference:
// "random" data comes from another generator, which only has to be
// incompressible.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace vira::testing {
namespace tar_recipe {

// Builds test archives in memory from a JSON recipe and writes them to disk. WriteRecipeArchive
// parses the recipe and hands it to FileBytes, which either decodes raw hex or gzips the stream
// from TarBytes and then damages the compressed bytes if asked. TarBytes takes the entries in
// order; for each, MemberHeader adds the extra records its format needs and Header fills the
// 512-byte block. Times and the random seed are fixed, so a recipe gives the same tar stream on
// every run.
constexpr size_t kBlock = 512;
// 10240 bytes, the multiple that the "record" ending pads the stream to.
constexpr size_t kRecord = 20 * kBlock;

// Decides what becomes of a value too big for its field: GNU adds long-name records and base-256
// numbers, PAX adds an extended header, and ustar splits the name or throws.
enum class Format { kGnu, kPax, kUstar };

// PAX records keep the order the recipe gives them in, as tarfile does.
using Records = std::vector<std::pair<std::string, std::string>>;

struct HeaderFields {
  std::string name;
  int64_t mode = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  char type = '0';
  std::string linkname;
  std::string magic;
  // Set only when MemberHeader splits a long ustar name; it holds the part before the slash,
  // without the slash.
  std::string prefix;
};

// A NUL-padded field, cut to its length (tarfile's stn).
inline void PutText(std::string& block, size_t offset, size_t length, std::string_view text) {
  // Replaces as many bytes as it writes, so the block keeps its 512 bytes. Text that fills the
  // whole field gets no NUL after it.
  block.replace(offset, std::min(length, text.size()), text.substr(0, length));
}

// Octal digits and a NUL; the GNU format's base-256 form for what does not
// fit (tarfile's itn).
inline void PutNumber(std::string& block, size_t offset, size_t digits, int64_t n, Format format) {
  // One byte of the field is left for the NUL and each digit holds 3 bits: a field of 8 takes
  // values below 2^21, one of 12 values below 2^33 (8 GiB).
  uint64_t octal_limit = uint64_t{1} << (3 * (digits - 1));
  if (n >= 0 && static_cast<uint64_t>(n) < octal_limit) {
    std::string text(digits - 1, '0');
    // Fills from the right and leaves leading zeros: mode 0644 in a field of 8 becomes "0000644",
    // and the block's own zero byte ends it.
    for (size_t i = digits - 1; i > 0 && n > 0; --i, n >>= 3) text[i - 1] = static_cast<char>('0' + (n & 7));
    PutText(block, offset, digits, text);
    return;
  }
  // Negative numbers are refused in GNU format too.
  if (format != Format::kGnu || n < 0) throw std::runtime_error("overflow in number field");
  block[offset] = static_cast<char>(0200);
  // The first byte's high bit marks the binary form; the value follows in the remaining bytes,
  // highest byte first.
  for (size_t i = digits - 1; i > 0; --i, n >>= 8) block[offset + i] = static_cast<char>(n & 0xff);
}

inline std::string Header(const HeaderFields& f, Format format) {
  std::string block(kBlock, '\0');
  PutText(block, 0, 100, f.name);
  PutNumber(block, 100, 8, f.mode & 07777, format);
  PutNumber(block, 108, 8, 0, format);  // uid
  PutNumber(block, 116, 8, 0, format);  // gid
  PutNumber(block, 124, 12, f.size, format);
  PutNumber(block, 136, 12, f.mtime, format);
  // The checksum is defined over a header whose own checksum field holds eight spaces, so they
  // must be in place before the sum is taken.
  block.replace(148, 8, "        ");
  block[156] = f.type;
  PutText(block, 157, 100, f.linkname);
  PutText(block, 257, 8, f.magic);
  if (f.type == '3' || f.type == '4') {  // device numbers, only for devices
    PutNumber(block, 329, 8, 0, format);
    PutNumber(block, 337, 8, 0, format);
  }
  PutText(block, 345, 155, f.prefix);
  unsigned sum = 0;
  // Summed as unsigned bytes; at most 512 * 255 = 130560, which fits six octal digits. Every other
  // field must be final by now.
  for (unsigned char c : block) sum += c;
  std::string text(6, '0');
  for (size_t i = 6; i > 0 && sum > 0; --i, sum >>= 3) text[i - 1] = static_cast<char>('0' + (sum & 7));
  // Six digits and a NUL cover seven of the eight bytes; the last keeps its space.
  block.replace(148, 7, text + '\0');
  return block;
}

inline std::string Padded(std::string payload) {
  // A payload that already ends on a block boundary, an empty one included, gets no padding.
  if (payload.size() % kBlock != 0) payload.append(kBlock - payload.size() % kBlock, '\0');
  return payload;
}

// Magic and version together. The literal is in two pieces because "\000" would be read as one
// octal escape, and the explicit length keeps the NUL inside the string.
const std::string kPosixMagic(
    "ustar\0"
    "00",
    8);
const std::string kGnuMagic("ustar  \0", 8);

// A record that describes the entry after it (PAX attributes, a GNU long
// name): a header of its own followed by its padded body.
inline std::string MetaRecord(const char* name, const std::string& body, char type, const std::string& magic) {
  HeaderFields f;
  f.name = name;
  // The size is that of the body before padding, which is how a reader knows where the text ends.
  f.size = static_cast<int64_t>(body.size());
  f.type = type;
  f.magic = magic;
  return Header(f, Format::kUstar) + Padded(body);
}

inline std::string PaxHeader(const Records& records, char type) {
  std::string body;
  for (const auto& [key, value] : records) {
    // The length counts its own digits.
    const size_t fixed = key.size() + value.size() + 3;
    // Repeats until the length agrees with its own digit count. With 98 fixed bytes the guesses
    // run 0, 99, 100, 101, and 98 + 3 = 101 settles it.
    size_t length = 0;
    for (size_t guess = 0;;) {
      length = fixed + std::to_string(guess).size();
      if (length == guess) break;
      guess = length;
    }
    body += std::to_string(length) + " " + key + "=" + value + "\n";
  }
  return MetaRecord("././@PaxHeader", body, type, kPosixMagic);
}

inline std::string GnuLongHeader(const std::string& name, char type) {
  // The NUL is part of the body and counted in its size: a 101-byte name gives a size of 102.
  return MetaRecord("././@LongLink", name + '\0', type, kGnuMagic);
}

inline bool HasKey(const Records& records, std::string_view key) {
  for (const auto& r : records)
    if (r.first == key) return true;
  return false;
}

// One member's header blocks in the given format (tarfile's tobuf).
inline std::string MemberHeader(HeaderFields f, Records pax, Format format) {
  // Only the PAX case reads the recipe's records; the other two formats ignore them.
  switch (format) {
    case Format::kGnu: {
      f.magic = kGnuMagic;
      std::string out;
      // A name of exactly 100 bytes still fits its field. A longer one goes whole into the record,
      // and Header cuts the copy in the field to 100 bytes.
      if (f.linkname.size() > 100) out += GnuLongHeader(f.linkname, 'K');
      if (f.name.size() > 100) out += GnuLongHeader(f.name, 'L');
      return out + Header(f, Format::kGnu);
    }
    case Format::kUstar: {
      f.magic = kPosixMagic;
      if (f.linkname.size() > 100) throw std::runtime_error("linkname is too long");
      if (f.name.size() > 100) {
        // The first split whose parts fit both fields.
        bool split = false;
        // Searches from the left, so the shortest prefix that works wins. Sixty letters, a slash
        // and sixty letters split at index 60 into two parts of 60.
        for (size_t slash = f.name.find('/'); slash != std::string::npos; slash = f.name.find('/', slash + 1)) {
          if (slash <= 155 && f.name.size() - slash - 1 <= 100) {
            f.prefix = f.name.substr(0, slash);
            f.name = f.name.substr(slash + 1);
            split = true;
            break;
          }
        }
        if (!split) throw std::runtime_error("name is too long");
      }
      return Header(f, Format::kUstar);
    }
    case Format::kPax: {
      f.magic = kPosixMagic;
      // Names too long for their field go to the extended header; one the
      // recipe's records give already stays truncated in the field.
      if (!HasKey(pax, "path") && f.name.size() > 100) pax.emplace_back("path", f.name);
      if (!HasKey(pax, "linkpath") && f.linkname.size() > 100) pax.emplace_back("linkpath", f.linkname);
      // 2^33 is the first size that twelve bytes of octal cannot hold. The field is set to 0
      // because Header would throw on it here.
      if (f.size >= (int64_t{1} << 33)) {
        if (!HasKey(pax, "size")) pax.emplace_back("size", std::to_string(f.size));
        f.size = 0;
      }
      return (pax.empty() ? "" : PaxHeader(pax, 'x')) + Header(f, Format::kUstar);
    }
  }
  return "";
}

// A value that is not a JSON string throws, so numbers such as a size must be quoted in the
// recipe.
inline Records RecordsOf(const boost::json::value& object) {
  Records out;
  for (const auto& member : object.as_object())
    out.emplace_back(std::string(member.key()), std::string(member.value().as_string()));
  return out;
}

// The fallback stands in for a missing key only; a value of another type throws.
inline std::string StringOr(const boost::json::object& o, std::string_view key, std::string fallback) {
  auto it = o.find(key);
  return it == o.end() ? fallback : std::string(it->value().as_string());
}

// The tar stream of a recipe, before compression.
inline std::string TarBytes(const boost::json::object& recipe) {
  static const std::map<std::string, char, std::less<>> kTypes = {
      {"file", '0'}, {"hardlink", '1'}, {"symlink", '2'},    {"char", '3'},   {"block", '4'},
      {"dir", '5'},  {"fifo", '6'},     {"contiguous", '7'}, {"sparse", 'S'},
  };
  const bool global = recipe.contains("global");
  // Global records exist only in PAX, so they override the recipe's "format". A format name that
  // is not known means GNU.
  const std::string format_name = global ? "pax" : StringOr(recipe, "format", "gnu");
  const Format format = format_name == "pax" ? Format::kPax : format_name == "ustar" ? Format::kUstar : Format::kGnu;
  std::string body;
  if (global) body += PaxHeader(RecordsOf(recipe.at("global")), 'g');
  // Seeded once for the whole archive: entries differ from each other, but every run repeats the
  // same bytes.
  std::mt19937 random(7);
  if (auto it = recipe.find("entries"); it != recipe.end()) {
    for (const auto& value : it->value().as_array()) {
      const auto& entry = value.as_object();
      HeaderFields f;
      // A pair of text and count put before the name, for deep or long paths: ["a/", 3] with name
      // "f" gives "a/a/a/f".
      if (auto repeat = entry.find("repeat"); repeat != entry.end()) {
        const auto& pair = repeat->value().as_array();
        const std::string text(pair[0].as_string());
        for (int64_t i = 0; i < pair[1].to_number<int64_t>(); ++i) f.name += text;
      }
      f.name += std::string(entry.at("name").as_string());
      // An unknown type throws here.
      f.type = kTypes.at(StringOr(entry, "type", "file"));
      f.mode = f.type == '5' ? 0755 : 0644;
      f.mtime = 1700000000;
      f.linkname = StringOr(entry, "link", "");
      // Done before MemberHeader measures the name, so a directory name of 100 bytes grows to 101
      // and needs the long form.
      if (f.type == '5' && !f.name.ends_with('/')) f.name += '/';
      std::string data;
      // The first key present wins: "zeros", then "random", then "data".
      if (auto zeros = entry.find("zeros"); zeros != entry.end()) {
        data.assign(zeros->value().to_number<size_t>(), '\0');
      } else if (auto bytes = entry.find("random"); bytes != entry.end()) {
        data.resize(bytes->value().to_number<size_t>());
        for (char& c : data) c = static_cast<char>(random() & 0xff);
      } else {
        data = StringOr(entry, "data", "");
      }
      // Other types keep size 0 and their data is dropped, so header and body agree.
      const bool has_data = f.type == '0' || f.type == '7' || f.type == 'S';
      if (has_data) f.size = static_cast<int64_t>(data.size());
      // Kind, count and text length: that many extra records go ahead of the entry's own headers.
      // Kind x makes PAX comments; any other letter becomes the type of a GNU long-name record.
      if (auto chain = entry.find("chain"); chain != entry.end()) {
        const auto& headers = chain->value().as_array();
        const char kind = headers[0].as_string()[0];
        const std::string text(headers[2].to_number<size_t>(), kind == 'x' ? 'c' : 'n');
        for (int64_t i = 0; i < headers[1].to_number<int64_t>(); ++i)
          body += kind == 'x' ? PaxHeader({{"comment", text}}, 'x') : GnuLongHeader(text, kind);
      }
      Records pax;
      if (auto records = entry.find("pax"); records != entry.end()) pax = RecordsOf(records->value());
      body += MemberHeader(f, pax, format);
      if (has_data) body += Padded(data);
    }
  }
  const std::string end = StringOr(recipe, "end", "exact");
  if (end == "record") {
    body.append(2 * kBlock, '\0');
    // A 1024-byte body grows to 2048 with the two zero blocks and is then filled up to 10240.
    if (body.size() % kRecord != 0) body.append(kRecord - body.size() % kRecord, '\0');
  } else if (end == "exact") {
    body.append(2 * kBlock, '\0');
  } else if (end == "one-zero") {
    body.append(kBlock, '\0');
  } else if (end == "zero-then-data") {
    body.append(kBlock, '\0');
    body.append(kBlock, 'x');
  } else if (end != "none") {
    throw std::runtime_error("unknown end " + end);
  }
  // Cutting comes after the end blocks and before the corruption, whose offset must lie within
  // what is left.
  if (auto cut = recipe.find("cut"); cut != recipe.end()) body.resize(cut->value().to_number<size_t>());
  // Flips the lowest bit of one byte. Inside a header this leaves the stored checksum off by one,
  // since Header has already summed the block.
  if (auto corrupt = recipe.find("corrupt"); corrupt != recipe.end()) body[corrupt->value().to_number<size_t>()] ^= 1;
  return body;
}

// One gzip member at the best compression, with no name and no time.
inline std::string Gzip(std::string_view data) {
  z_stream z{};
  // 31 is the largest window, 15, plus 16, which asks zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // Room for the worst case, so a single deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Frees zlib's state before the result is checked, so the throw leaks nothing.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// The whole file a recipe describes.
inline std::string FileBytes(const boost::json::object& recipe) {
  // Raw bytes bypass tar and gzip, and the other keys are ignored. Each pair of hex digits is a
  // byte ("1f" gives 31); an odd last digit is dropped.
  if (auto raw = recipe.find("raw"); raw != recipe.end()) {
    const std::string hex(raw->value().as_string());
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
  std::string data = Gzip(TarBytes(recipe));
  const std::string mode = StringOr(recipe, "gzip", "ok");
  if (mode == "bad-crc") {
    // A gzip member ends with four bytes of CRC and four of uncompressed length, lowest byte
    // first. This inverts the low byte of the CRC, the next case that of the length.
    data[data.size() - 8] ^= static_cast<char>(0xff);
  } else if (mode == "bad-length") {
    data[data.size() - 4] ^= static_cast<char>(0xff);
  } else if (mode == "second-member") {
    // Gzip allows members back to back, so this is a valid file whose second member holds no tar
    // data.
    data += Gzip("not part of the release");
  } else if (mode == "garbage") {
    data += "garbage after the member";
  } else if (mode == "truncated") {
    // Takes the 8-byte trailer and the 12 bytes before it.
    data.resize(data.size() - 20);
  } else if (mode != "ok") {
    throw std::runtime_error("unknown gzip mode " + mode);
  }
  return data;
}

}  // namespace tar_recipe

// Writes the archive a make_archive.py recipe (JSON) describes to out.
inline void WriteRecipeArchive(const std::string& out, const std::string& recipe) {
  // Everything is built before the file is opened, so a bad recipe throws without touching an
  // existing file.
  const std::string bytes = tar_recipe::FileBytes(boost::json::parse(recipe).as_object());
  // Binary mode keeps Windows from turning each newline byte into two.
  std::ofstream file(FsPath(out), std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check after it also catches a write that fails only then.
  file.close();
  if (file.fail()) throw std::runtime_error("cannot write " + out);
}

}  // namespace vira::testing
