/*
 * Tests the steps that read a release upload: a byte limit over the whole request, the fetch of
 * the next part in the order metadata, manifest, archive, and the bounded read of a part's
 * content. In the fullest tests a body flows through requestLimitReader into
 * mime::MultipartReader, then nextExpectedPart hands out a part and readPartBounded drains it.
 * Describe turns errors into text that begins with their kind, so a case can tell a limit from a
 * malformed body even where both stop the same step. Bodies are replayed under kReadPatterns where
 * results must not depend on how the bytes are split over reads.
 */
#include "release/upload.h"

#include <gtest/gtest.h>

#include <string>

#include "release/errors.h"
#include "testing/multipart.h"

namespace vira::release {
namespace {

using vira::testing::ChunkedReader;
using vira::testing::FailingReader;
using vira::testing::FormBody;
using vira::testing::FormPart;
using vira::testing::kBoundary;
using vira::testing::kReadPatterns;

// What an error is, as the HTTP layer tells: kind, field and message.
std::string Describe(const Error& err) {
  // As also finds a kind inside a wrapping error, while the message printed is that of the
  // outermost one. An error of none of the three kinds comes out as "plain", which no case here
  // expects, so a lost type fails the comparison.
  if (auto* limit = As<LimitError>(err)) return "limit(" + limit->Resource + "): " + err.message();
  if (auto* upload = As<UploadError>(err)) return "upload(" + upload->Reason + "): " + err.message();
  if (auto* media = As<MediaTypeError>(err)) return "media(" + media->Part + "): " + err.message();
  return "plain: " + err.message();
}

TEST(UploadErrorsTest, Messages) {
  EXPECT_EQ(Describe(NewUploadError("missing archive part")),
            "upload(missing archive part): invalid release upload: missing archive part");
  // With an empty reason the message ends after its fixed text, without a dangling colon.
  EXPECT_EQ(Describe(NewUploadError("")), "upload(): invalid release upload");
  EXPECT_EQ(Describe(NewMediaTypeError("request")), "media(request): release part has an unsupported media type");
  // Wrapping must keep the type and its Part field reachable, since callers add context to errors
  // on the way up.
  Error wrapped = Errorf("publish: {}", NewMediaTypeError("manifest"));
  ASSERT_NE(As<MediaTypeError>(wrapped), nullptr);
  EXPECT_EQ(As<MediaTypeError>(wrapped)->Part, "manifest");
}

// A body of exactly 1000 bytes passes and one of 1001 fails. The limit can therefore not be judged
// when byte 1000 arrives: the reader has to learn whether the body ends there or goes on.
TEST(RequestLimitReaderTest, LimitIsTheLastByteAccepted) {
  const std::string kLimitMessage = "limit(request size): release archive exceeds the configured request size limit";
  struct Case {
    size_t body_bytes;
    std::string want;  // "ok" or the error
  };
  const Case cases[] = {{0, "ok"}, {999, "ok"}, {1000, "ok"}, {1001, kLimitMessage}, {5000, kLimitMessage}};
  for (const auto& c : cases) {
    // The buffer sizes meet the limit differently. With 7 bytes, 142 reads give 994 and the next
    // one would cross 1000 in its middle; with 1000 the first read can end right on the limit;
    // with 1001 and 65536 a single read could pass it.
    for (size_t buffer : {size_t{1}, size_t{7}, size_t{1000}, size_t{1001}, size_t{65536}}) {
      SCOPED_TRACE(std::to_string(c.body_bytes) + " bytes read " + std::to_string(buffer) + " at a time");
      StringReader body(std::string(c.body_bytes, 'x'));
      requestLimitReader limited(body, 1000);
      std::string buf(buffer, '\0');
      size_t total = 0;
      std::string got = "ok";
      for (;;) {
        auto n = limited.Read(buf);
        if (!n) {
          got = Describe(n.error());
          break;
        }
        // A read of zero bytes into a non-empty buffer is the end of the body; a refused body
        // leaves the loop through the error above instead.
        if (*n == 0) break;
        total += *n;
      }
      EXPECT_EQ(got, c.want);
      if (c.want == "ok") {
        EXPECT_EQ(total, c.body_bytes);
      }
      // This holds for refused bodies too: bytes past the limit are not handed out before the
      // error is raised.
      EXPECT_LE(total, 1000u);
    }
  }
}

// A read into an empty span returns 0 without an error, although the body is longer than the limit
// of 1. Close succeeds when no closer was given; otherwise it runs the closer and passes its error
// on.
TEST(RequestLimitReaderTest, EmptyReadAndClose) {
  StringReader body("abc");
  requestLimitReader without_closer(body, 1);
  char none[1];
  // The fallback 99 keeps a failed read from looking like the expected 0.
  EXPECT_EQ(without_closer.Read(std::span<char>(none, 0)).value_or(99), 0u);
  EXPECT_TRUE(without_closer.Close());

  int closed = 0;
  const Error close_failed = Error::Sentinel("close failed");
  requestLimitReader with_closer(body, 1, [&]() -> Result<void> {
    ++closed;
    return Fail(close_failed);
  });
  auto result = with_closer.Close();
  EXPECT_EQ(closed, 1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().SameAs(close_failed));
}

// The value goes out as given, so a case can send a malformed one. The CRLF ends the header line,
// and lines can be joined into a header block.
std::string Disposition(std::string_view value) { return "Content-Disposition: " + std::string(value) + "\r\n"; }

// Sends one part with the given headers, followed by a part named "next", and asks for the first.
// The name is judged before the media type, so a part wrong in both gets the order error.
TEST(NextExpectedPartTest, NameAndMediaType) {
  const std::string kOrder =
      "upload(parts must be ordered metadata, manifest, archive): invalid release upload: parts must be ordered "
      "metadata, manifest, archive";
  const std::string kMetadataMedia = "media(metadata): release part has an unsupported media type";
  struct Case {
    const char* name;
    // Each header line brings its own CRLF; the body adds just the blank line that ends the
    // headers.
    std::string headers;  // of the one part sent
    std::string expect_name = "metadata";
    std::string expect_type = "application/json";
    std::string want = "ok";
  };
  // Letter case is ignored in the disposition type, in parameter names and in the media type, but
  // not in the part's name: "Name=metadata" passes and "Metadata" is refused. Media type
  // parameters such as charset are ignored. A missing or unparsable disposition counts as a wrong
  // name, and a missing or unparsable type as a wrong type.
  const Case cases[] = {
      {"exact", Disposition("form-data; name=\"metadata\"") + "Content-Type: application/json\r\n"},
      {"parameters and letter case of the type", Disposition("Form-Data; Name=metadata; filename=\"m.json\"") +
                                                     "content-type: Application/JSON; charset=utf-8\r\n"},
      {"gzip archive", Disposition("form-data; name=archive") + "Content-Type: application/gzip\r\n", "archive",
       "application/gzip"},
      {"first part named manifest", Disposition("form-data; name=\"manifest\"") + "Content-Type: application/json\r\n",
       "metadata", "application/json", kOrder},
      {"name in other letter case", Disposition("form-data; name=\"Metadata\"") + "Content-Type: application/json\r\n",
       "metadata", "application/json", kOrder},
      {"not form-data", Disposition("attachment; name=\"metadata\"") + "Content-Type: application/json\r\n", "metadata",
       "application/json", kOrder},
      {"no name", Disposition("form-data") + "Content-Type: application/json\r\n", "metadata", "application/json",
       kOrder},
      {"unparsable disposition", Disposition("form-data; name=") + "Content-Type: application/json\r\n", "metadata",
       "application/json", kOrder},
      {"no disposition", "Content-Type: application/json\r\n", "metadata", "application/json", kOrder},
      {"name checked before type", Disposition("form-data; name=manifest") + "Content-Type: text/plain\r\n", "metadata",
       "application/json", kOrder},
      {"text/plain", Disposition("form-data; name=metadata") + "Content-Type: text/plain\r\n", "metadata",
       "application/json", kMetadataMedia},
      {"no type", Disposition("form-data; name=metadata"), "metadata", "application/json", kMetadataMedia},
      {"unparsable type", Disposition("form-data; name=metadata") + "Content-Type: application/\r\n", "metadata",
       "application/json", kMetadataMedia},
      {"x-gzip is not gzip", Disposition("form-data; name=archive") + "Content-Type: application/x-gzip\r\n", "archive",
       "application/gzip", "media(archive): release part has an unsupported media type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = "--" + std::string(kBoundary) + "\r\n" + c.headers + "\r\n{}\r\n--" + std::string(kBoundary) +
                       "\r\n" + Disposition("form-data; name=next") + "\r\nnext\r\n--" + std::string(kBoundary) + "--";
    StringReader reader(body);
    auto multipart = mime::MultipartReader::Open(reader, kBoundary);
    ASSERT_TRUE(multipart);
    auto part = nextExpectedPart(**multipart, c.expect_name, c.expect_type);
    EXPECT_EQ(part ? "ok" : Describe(part.error()), c.want);
    if (part) {
      // An accepted part must still be unread: its content "{}" comes out whole after the header
      // checks.
      auto content = readPartBounded(**part, 10, "metadata size");
      ASSERT_TRUE(content);
      EXPECT_EQ(*content, "{}");
    } else {
      // The refused part was consumed: the reader stands at the next one.
      auto next = (*multipart)->NextPart();
      ASSERT_TRUE(next && *next);
      EXPECT_EQ((*next)->Header("Content-Disposition"), "form-data; name=next");
    }
  }
}

// A body that closes properly before the part is reported as missing it, while one that stops
// without a closing delimiter cannot be read. Reaching the request limit is reported as the limit,
// not as a malformed body.
TEST(NextExpectedPartTest, EndAndBrokenBodies) {
  const std::string metadata_header = Disposition("form-data; name=metadata") + "Content-Type: application/json\r\n";
  // The content alone is 3000 bytes, so under a limit of 2000 the reader hits the limit while
  // skipping the refused part, and that error replaces the order error. Under 5000 the whole body
  // fits and the order error comes through.
  const std::string big_wrong_part = "--" + std::string(kBoundary) + "\r\n" + Disposition("form-data; name=manifest") +
                                     "\r\n" + std::string(3000, 'm') + "\r\n--" + std::string(kBoundary) + "--";
  struct Case {
    const char* name;
    std::string body;
    // Counts all bytes of the body, not only part content: 2000 bytes of preamble exceed a limit
    // of 1000 before the first part begins.
    int64_t request_bytes;
    std::string want;
  };
  const Case cases[] = {
      {"no parts", "--" + std::string(kBoundary) + "--\r\n", 1000,
       "upload(missing metadata part): invalid release upload: missing metadata part"},
      {"body without close delimiter", "preamble only", 1000,
       "upload(cannot read metadata part): invalid release upload: cannot read metadata part"},
      {"body ends in the headers", "--" + std::string(kBoundary) + "\r\n" + metadata_header, 1000,
       "upload(cannot read metadata part): invalid release upload: cannot read metadata part"},
      {"request limit before the part",
       std::string(2000, 'p') + "\r\n--" + std::string(kBoundary) + "\r\n" + metadata_header + "\r\n{}", 1000,
       "limit(request size): release archive exceeds the configured request size limit"},
      {"request limit while a refused part is consumed", big_wrong_part, 2000,
       "limit(request size): release archive exceeds the configured request size limit"},
      {"refused part within the limit", big_wrong_part, 5000,
       "upload(parts must be ordered metadata, manifest, archive): invalid release upload: parts must be ordered "
       "metadata, manifest, archive"},
  };
  for (const auto& c : cases) {
    for (const auto& pattern : kReadPatterns) {
      SCOPED_TRACE(std::string(c.name) + " / " + pattern.name);
      ChunkedReader body(c.body, pattern.chunk, pattern.seed);
      requestLimitReader limited(body, c.request_bytes);
      auto multipart = mime::MultipartReader::Open(limited, kBoundary);
      // Opening succeeds even for the broken bodies; the fault surfaces when a part is asked for.
      ASSERT_TRUE(multipart);
      auto part = nextExpectedPart(**multipart, "metadata", "application/json");
      ASSERT_FALSE(part);
      EXPECT_EQ(Describe(part.error()), c.want);
    }
  }
}

// The three parts in order, read as the publish pipeline reads them.
TEST(NextExpectedPartTest, WholeUpload) {
  // Serves both as the body to send and as the names and contents expected back, so a case with
  // fewer or reordered parts is still checked against the full order.
  const std::vector<FormPart> all = {{"metadata", "application/json", "{\"m\":1}"},
                                     {"manifest", "application/json", "{\"assets\":[]}"},
                                     {"archive", "application/gzip", std::string(50000, 'z')}};
  struct Case {
    const char* name;
    std::vector<FormPart> parts;
    std::string want;  // "ok", or the error of the first step that fails
  };
  const Case cases[] = {
      {"three parts", all, "ok"},
      {"ends after the manifest",
       {all[0], all[1]},
       "upload(missing archive part): invalid release upload: missing archive part"},
      {"fourth part", {all[0], all[1], all[2], {"extra", "", "x"}}, "extra part"},
      {"archive before manifest",
       {all[0], all[2], all[1]},
       "upload(parts must be ordered metadata, manifest, archive): invalid release upload: parts must be ordered "
       "metadata, manifest, archive"},
  };
  for (const auto& c : cases) {
    for (const auto& pattern : kReadPatterns) {
      SCOPED_TRACE(std::string(c.name) + " / " + pattern.name);
      ChunkedReader body(FormBody(c.parts), pattern.chunk, pattern.seed);
      // 1 << 20 is 1048576 bytes, well above the 50000 of the archive, so the request limit plays
      // no role here.
      requestLimitReader limited(body, 1 << 20);
      auto multipart = mime::MultipartReader::Open(limited, kBoundary);
      ASSERT_TRUE(multipart);
      // Returns at the first step that fails, so the result names that step's outcome. With the
      // archive sent second, the first round passes and the second gives the order error.
      std::string got = [&]() -> std::string {
        const char* types[] = {"application/json", "application/json", "application/gzip"};
        for (size_t i = 0; i < 3; ++i) {
          auto part = nextExpectedPart(**multipart, all[i].name, types[i]);
          if (!part) return Describe(part.error());
          // The content must be drained before the next part is asked for, and 60000 leaves room
          // for the 50000 byte archive.
          auto content = readPartBounded(**part, 60000, all[i].name + " size");
          if (!content) return Describe(content.error());
          if (*content != all[i].content) return "wrong content of " + all[i].name;
        }
        // NextPart is called directly because no name is expected any more: a null part is the
        // proper end, and a fourth part is reported whatever its name or type.
        auto extra = (*multipart)->NextPart();
        if (!extra) return Describe(extra.error());
        return *extra ? "extra part" : "ok";
      }();
      EXPECT_EQ(got, c.want);
    }
  }
}

// The limit is the largest size accepted, so a limit of 0 still takes an empty part. A read error
// becomes an upload error naming the resource, except that a LimitError from below keeps its own
// kind and resource.
TEST(ReadPartBoundedTest, Limits) {
  const Error broken = Error::Sentinel("connection reset");
  struct Case {
    const char* name;
    std::string content;
    int64_t limit;
    std::optional<Error> fail_after;  // the reader fails once content is read
    std::string want;                 // the bytes, or the error
  };
  // In the last case "abcdef" already exceeds the limit of 3 before the reader fails, so the size
  // limit is reported and not the broken body.
  const Case cases[] = {
      {"empty", "", 10, std::nullopt, ""},
      {"below the limit", "abc", 10, std::nullopt, "abc"},
      {"exactly the limit", std::string(70000, 'a'), 70000, std::nullopt, std::string(70000, 'a')},
      {"one byte over", std::string(70001, 'a'), 70000, std::nullopt,
       "limit(metadata size): release archive exceeds the configured metadata size limit"},
      {"limit zero, empty part", "", 0, std::nullopt, ""},
      {"limit zero, one byte", "a", 0, std::nullopt,
       "limit(metadata size): release archive exceeds the configured metadata size limit"},
      {"broken body", "abc", 10, broken,
       "upload(cannot read metadata size): invalid release upload: cannot read metadata size"},
      {"request limit met", "abc", 10, NewLimitError("request size"),
       "limit(request size): release archive exceeds the configured request size limit"},
      {"broken body after more than the limit", "abcdef", 3, broken,
       "limit(metadata size): release archive exceeds the configured metadata size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taking the base Reader lets the failing and the chunked reader share one check. Content and
    // error text are compared as the same kind of string.
    auto check = [&](Reader& reader) {
      auto got = readPartBounded(reader, c.limit, "metadata size");
      EXPECT_EQ(got ? *got : Describe(got.error()), c.want);
    };
    if (c.fail_after) {
      FailingReader reader(c.content, *c.fail_after);
      check(reader);
    } else {
      ChunkedReader reader(c.content, 1000);
      check(reader);
    }
  }
}

// The hash is the published SHA-256 of "abc", written out rather than computed with the project's
// own function, so a fault shared by both could not hide. The limit of 3 equals the length, so the
// hashed read has the same boundary as the plain one.
TEST(ReadPartBoundedTest, Hashed) {
  StringReader abc("abc");
  auto hashed = readHashedPartBounded(abc, 3, "manifest size");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->bytes, "abc");
  EXPECT_EQ(hashed->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  StringReader too_long("abcd");
  auto refused = readHashedPartBounded(too_long, 3, "manifest size");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Describe(refused.error()),
            "limit(manifest size): release archive exceeds the configured manifest size limit");
}

}  // namespace
}  // namespace vira::release
