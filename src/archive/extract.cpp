// Reasons of the ArchiveError values raised here:
//   "cannot read gzip stream"           the gzip header cannot be read
//   "cannot read tar stream"            the tar reader fails on a header
//   "contains trailing data after the tar end marker"
//   "contains an empty or invalid path", "contains an absolute or unsafe
//   path", "contains a parent path segment", "escapes the release root"
//   "contains duplicate paths"          the cleaned path was seen before
//   "contains links or unsupported entry types"
//   "cannot create archive directory", "cannot create archive parent
//   directory", "cannot create archive file"
//   "cannot read archive file data"     truncated or corrupt data in a file
//   "contains a truncated file"         copied bytes differ from the header
//   "compressed stream is empty"        ratio test with no compressed byte
#include "archive/extract.h"

#include <cerrno>
#include <optional>
#include <vector>

#include "archive/errors.h"
#include "archive/extract_tree.h"
#include "archive/gzip_reader.h"
#include "archive/tar_reader.h"
#include "base/hash_copy.h"
#include "base/io.h"
#include "base/path.h"
#include "base/syserror.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace vira::archive {
namespace {

constexpr mode_t kDestMode = 0700;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// Counts the compressed bytes the decompressor has taken, read-ahead
// included, for the compression-ratio test.
class CountingReader final : public Reader {
 public:
  explicit CountingReader(Reader& source) : source_(source) {}
  Result<size_t> Read(std::span<char> buf) override {
    VIRA_TRY(size_t n, source_.Read(buf));
    count_ += static_cast<int64_t>(n);
    return n;
  }
  int64_t count() const { return count_; }

 private:
  Reader& source_;
  int64_t count_ = 0;
};

bool isContextError(const Error& err) { return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded); }

// A name the archive chose that cannot be made is the archive's fault; the
// host out of space, inodes or descriptors is not, and is reported as the
// host's own failure.
Error creationError(std::string_view reason, const Error& cause) {
  if (IsHostFault(cause)) return Errorf("{}: {}", reason, cause);
  return NewArchiveError(std::string(reason), cause);
}

// One extraction's state; lives for one call.
class Extraction {
 public:
  Extraction(const Context& ctx, std::string dest, const ExtractLimits& limits)
      : ctx_(ctx), dest_(std::move(dest)), limits_(limits), buffer_(kCopyBlockBytes) {}

  Result<void> Run(GzipReader& gzip, const CountingReader& counter) {
    TarReader tar(gzip);
    for (;;) {
      VIRA_CHECK(ctx_.Check());
      auto next = tar.Next(ctx_);
      if (!next) {
        if (isContextError(next.error())) return Fail(next.error());
        return Fail(NewArchiveError("cannot read tar stream", next.error()));
      }
      if (!*next) return expectEndOfStream(gzip);
      VIRA_CHECK(handleEntry(**next, tar, counter));
    }
  }

 private:
  // The archive must end where the tar end marker ends. Tar writers pad to
  // whole records with zeros after the marker; those bytes are refused like
  // any other. A gzip trailer that does not match fails this read too.
  Result<void> expectEndOfStream(GzipReader& gzip) {
    char byte;
    auto n = gzip.Read(std::span(&byte, 1));
    if (!n) return Fail(NewArchiveError("contains trailing data after the tar end marker", n.error()));
    if (*n != 0) return Fail(NewArchiveError("contains trailing data after the tar end marker"));
    return Ok();
  }

  Result<void> handleEntry(const TarHeader& header, TarReader& tar, const CountingReader& counter) {
    // Extended headers are headers too, and their data was inflated like a
    // file's: both count, or a chain of them would be free work.
    entries_ += header.ExtendedHeaders;
    if (++entries_ > limits_.Entries) return Fail(NewLimitError("archive entry count"));
    if (header.ExtendedBytes > 0) VIRA_CHECK(admitData(header.ExtendedBytes, counter));
    VIRA_TRY(std::string rel, safeArchivePath(header.Name));
    // ".", "./": nothing is written, but the tar reader still inflates the
    // data to pass over it, so that data answers to the same tests as a
    // file's; otherwise a skipped entry could inflate gigabytes unchecked.
    if (rel.empty()) return admitData(header.DataSize, counter);
    VIRA_TRY(std::string path, containedPath(dest_, rel));
    if (size_t node = tree_.Find(rel); node != ExtractTree::kNone && tree_[node].seen != 0)
      return Fail(NewArchiveError("contains duplicate paths"));

    switch (header.Type) {
      case '0': VIRA_CHECK(admitData(header.Size, counter)); return writeArchiveFile(rel, path, tar, header.Size);
      case '5': {
        VIRA_TRY(size_t node, makeDirs(rel, "cannot create archive directory", /*last_is_entry=*/true));
        tree_[node].seen = '5';
        return Ok();
      }
      default: return Fail(NewArchiveError("contains links or unsupported entry types"));
    }
  }

  // The size, unpacked-size and compression-ratio tests of `size` bytes of
  // entry data. Declared sizes are judged before any byte is inflated, so a
  // hostile archive is refused before it fills the disk or burns the CPU.
  Result<void> admitData(int64_t size, const CountingReader& counter) {
    if (size < 0 || size > limits_.FileBytes) return Fail(NewLimitError("single file size"));
    if (size > limits_.UnpackedBytes - unpacked_) return Fail(NewLimitError("unpacked size"));
    unpacked_ += size;
    if (unpacked_ > limits_.CompressionRatioThresholdBytes) {
      if (counter.count() < 1) return Fail(NewArchiveError("compressed stream is empty"));
      int64_t allowed = 0;
      // A product beyond 64 bits is above any possible sum.
      if (!__builtin_mul_overflow(limits_.MaxCompressionRatio, counter.count(), &allowed) && allowed < unpacked_)
        return Fail(NewLimitError("compression ratio"));
    }
    return Ok();
  }

  // Whether this host's file-system calls can take dest_/rel at all. A name
  // they cannot take is refused before the first directory of it is made.
  bool hostCanName(std::string_view rel) const {
    if (dest_.size() + 1 + rel.size() > platform::MaxPathBytes()) return false;
    return ForEachElement(rel, [](std::string_view e) { return e.size() <= platform::MaxNameBytes(); });
  }

  // Makes each missing directory of the cleaned path rel, mode kDirMode, one
  // element after another, asking the context before each. Every directory
  // made counts once against the entry limit, but for rel itself when it is
  // the entry's own name (its header was counted): implicit parents are
  // entries on disk too. Fails with `reason` when an element is a file or
  // cannot be made. Returns rel's node.
  Result<size_t> makeDirs(std::string_view rel, std::string_view reason, bool last_is_entry) {
    if (!hostCanName(rel)) return Fail(NewArchiveError(std::string(reason)));
    std::string path = dest_;
    path.reserve(dest_.size() + 1 + rel.size());
    size_t node = ExtractTree::kRoot;
    std::optional<Error> failure;
    ForEachElement(rel, [&](std::string_view element) {
      path += '/';
      path += element;
      if (size_t child = tree_.Child(node, element); child != ExtractTree::kNone) {
        if (!tree_[child].dir) failure = NewArchiveError(std::string(reason));
        node = child;
        return !failure;
      }
      if (auto err = ctx_.Err()) {
        failure = *err;
        return false;
      }
      const bool last = element.data() + element.size() == rel.data() + rel.size();
      if ((!last_is_entry || !last) && ++entries_ > limits_.Entries) {
        failure = NewLimitError("archive entry count");
        return false;
      }
      if (auto made = platform::MakeDir(path, kDirMode); !made) {
        failure = creationError(reason, made.error());
        return false;
      }
      node = tree_.AddChild(node, element);
      tree_[node].dir = true;
      return true;
    });
    if (failure) return Fail(*failure);
    return node;
  }

  Result<void> writeArchiveFile(std::string_view rel, const std::string& path, TarReader& tar, int64_t size) {
    const size_t slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    size_t parent = ExtractTree::kRoot;
    if (slash != std::string_view::npos) {
      VIRA_TRY(parent, makeDirs(rel.substr(0, slash), "cannot create archive parent directory",
                                /*last_is_entry=*/false));
    }
    // A directory made as a parent of earlier entries stands in the way.
    if (tree_.Child(parent, name) != ExtractTree::kNone || !hostCanName(rel))
      return Fail(NewArchiveError("cannot create archive file"));
    tree_[tree_.AddChild(parent, name)].seen = '0';

    auto created = platform::CreateExclusive(path, kFileMode);
    if (!created) return Fail(creationError("cannot create archive file", created.error()));
    platform::UniqueFd fd = std::move(*created);

    int64_t copied = 0;
    Result<void> copy = copyContext(fd.get(), tar, &copied);
    // Flushing to stable storage happens once for the whole tree after the
    // last entry (syncfs), which costs one journal commit instead of one per
    // file; see ExtractTarGzip.
    int close_rc = fd.Reset();
    int close_errno = errno;
    if (!copy) return copy;
    if (copied != size) return Fail(NewArchiveError("contains a truncated file"));
    if (close_rc != 0) return Failf("close archive file: {}", PathError("close", path, close_errno));
    return Ok();
  }

  // Copies the current entry's data into fd through the one copy buffer,
  // asking the context before every block.
  Result<void> copyContext(int fd, TarReader& tar, int64_t* copied) {
    for (;;) {
      VIRA_CHECK(ctx_.Check());
      auto n = tar.Read(buffer_);
      if (!n) return Fail(NewArchiveError("cannot read archive file data", n.error()));
      if (*n == 0) return Ok();
      if (auto written = platform::FdWriter(fd).Write(std::string_view(buffer_.data(), *n)); !written)
        return Failf("write archive file: {}", written.error());
      *copied += static_cast<int64_t>(*n);
    }
  }

  const Context& ctx_;
  const std::string dest_;
  const ExtractLimits& limits_;
  std::vector<char> buffer_;
  int64_t entries_ = 0;   // headers, and directories made as parents only
  int64_t unpacked_ = 0;  // declared data of files and skipped entries
  ExtractTree tree_;
};

}  // namespace

Result<void> ExtractTarGzip(const Context& ctx, Reader* input, const std::string& dest, const ExtractLimits& limits) {
  VIRA_CHECK(limits.Validate());
  if (input == nullptr) return Fail(Error("archive reader is required"));
  if (!IsAbsPath(dest)) return Fail(Error("archive destination must be absolute"));
  if (auto made = platform::MakeDir(dest, kDestMode); !made)
    return Failf("create release staging directory: {}", made.error());
  // Opened before anything is written: syncfs reports the write-back errors
  // that happen after this descriptor was opened.
  auto dest_fd = platform::OpenDir(dest);
  if (!dest_fd) return Failf("open release staging directory: {}", dest_fd.error());

  CountingReader counter(*input);
  auto gzip = GzipReader::Open(counter);
  if (!gzip) {
    if (As<ArchiveError>(gzip.error())) return Fail(gzip.error());
    return Fail(NewArchiveError("cannot read gzip stream", gzip.error()));
  }
  Extraction extraction(ctx, dest, limits);
  VIRA_CHECK(extraction.Run(**gzip, counter));

  // One flush for every file and directory written: per-file fsync costs a
  // journal commit each (milliseconds), which for thousands of files would
  // dominate the whole publish.
  if (auto synced = platform::SyncFileSystem(dest_fd->get()); !synced)
    return Failf("sync archive files: {}", synced.error());
  return Ok();
}

Result<void> ExtractTarGzip(const Context& ctx, const std::string& archive_path, const std::string& dest,
                            const ExtractLimits& limits) {
  VIRA_TRY(platform::UniqueFd fd, platform::OpenRead(archive_path));
  platform::FdReader reader(fd.get());
  return ExtractTarGzip(ctx, &reader, dest, limits);
}

}  // namespace vira::archive
