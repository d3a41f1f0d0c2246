// decodeStrictSingleDocument: the one place that sees libfyaml.
#include <libfyaml.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/syserror.h"
#include "base/utf8.h"
#include "config/internal/int_fields.h"
#include "config/internal/numbers.h"
#include "config/internal/vira_internal.h"
#include "platform/platform.h"

namespace vira::config {
namespace {

// The end-of-input error: the stream held no (further) document.
const Error kEOF = Error::Sentinel("EOF");

constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct DiagDestroyer {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDestroyer {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// A document owned together with the parser that must destroy it.
class Document {
 public:
  Document(fy_parser* parser, fy_document* doc) : parser_(parser), doc_(doc) {}
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document() {
    if (doc_) fy_parse_document_destroy(parser_, doc_);
  }
  fy_document* get() const { return doc_; }

 private:
  fy_parser* parser_;
  fy_document* doc_;
};

// "line L, column C: " for a node with a position (scalars), else "".
std::string position(fy_node* node) {
  if (node == nullptr) return "";
  fy_token* token = fy_node_get_scalar_token(node);
  if (token == nullptr) return "";
  const fy_mark* mark = fy_token_start_mark(token);
  if (mark == nullptr) return "";
  return fmt::format("line {}, column {}: ", mark->line + 1, mark->column + 1);
}

std::string_view scalarText(fy_node* node) {
  size_t len = 0;
  const char* text = fy_node_get_scalar(node, &len);
  return text ? std::string_view(text, len) : std::string_view();
}

std::string_view tagOf(fy_node* node) {
  size_t len = 0;
  const char* tag = fy_node_get_tag(node, &len);
  return tag ? std::string_view(tag, len) : std::string_view();
}

// The YAML 1.2 core schema's null: an untagged plain ~, null, Null, NULL or
// nothing, or anything tagged !!null.
bool isNull(fy_node* node) {
  if (!fy_node_is_scalar(node)) return false;
  std::string_view tag = tagOf(node);
  if (tag == kTagNull) return true;
  if (!tag.empty() || fy_node_get_style(node) != FYNS_PLAIN) return false;
  std::string_view text = scalarText(node);
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::string_view kindName(fy_node* node) {
  switch (fy_node_get_type(node)) {
    case FYNT_SEQUENCE: return "a sequence";
    case FYNT_MAPPING: return "a mapping";
    default: return "a scalar";
  }
}

// A text field takes any non-null scalar, as written; null empties it.
Result<void> decodeString(fy_node* value, std::string_view key, std::string* field) {
  if (isNull(value)) {
    field->clear();
    return Ok();
  }
  if (!fy_node_is_scalar(value))
    return Failf("{}cannot decode {} into {} (a text)", position(value), kindName(value), key);
  std::string_view tag = tagOf(value);
  if (!tag.empty() && tag != kTagStr && tag != "!")
    return Failf("{}cannot decode a value tagged {} into {} (a text)", position(value), tag, key);
  *field = std::string(scalarText(value));
  return Ok();
}

// An integer field takes a plain (or !!int) decimal integer; null sets 0.
Result<void> decodeInt(fy_node* value, std::string_view key, int64_t* field) {
  if (isNull(value)) {
    *field = 0;
    return Ok();
  }
  if (!fy_node_is_scalar(value))
    return Failf("{}cannot decode {} into {} (an integer)", position(value), kindName(value), key);
  std::string_view tag = tagOf(value);
  std::string_view text = scalarText(value);
  bool plain = tag.empty() && fy_node_get_style(value) == FYNS_PLAIN;
  if (!plain && tag != kTagInt)
    return Failf("{}cannot decode text {} into {} (an integer)", position(value), Quote(text), key);
  auto parsed = ParseInt64(text);
  if (!parsed)
    return Failf("{}cannot decode {} into {} (an integer): {}", position(value), Quote(text), key, parsed.error());
  *field = *parsed;
  return Ok();
}

// A boolean field takes plain (or !!bool) true or false; null sets false.
Result<void> decodeBool(fy_node* value, std::string_view key, bool* field) {
  if (isNull(value)) {
    *field = false;
    return Ok();
  }
  if (!fy_node_is_scalar(value))
    return Failf("{}cannot decode {} into {} (a boolean)", position(value), kindName(value), key);
  std::string_view tag = tagOf(value);
  std::string_view text = scalarText(value);
  bool plain = tag.empty() && fy_node_get_style(value) == FYNS_PLAIN;
  if ((!plain && tag != "tag:yaml.org,2002:bool") || (text != "true" && text != "false"))
    return Failf("{}cannot decode {} into {} (a boolean)", position(value), Quote(text), key);
  *field = text == "true";
  return Ok();
}

Result<void> decodeField(fy_node* key_node, fy_node* value, VIRA* cfg) {
  if (key_node == nullptr || !fy_node_is_scalar(key_node) || isNull(key_node))
    return Failf("{}mapping keys must be texts", position(key_node));
  std::string_view key = scalarText(key_node);
  if (key == "httpAddr") return decodeString(value, key, &cfg->HTTPAddr);
  if (key == "dataDir") return decodeString(value, key, &cfg->DataDir);
  for (const internal::IntField& k : internal::kIntFields)
    if (key == k.key) return decodeInt(value, key, &(cfg->*k.field));
  for (const internal::BoolField& k : internal::kBoolFields)
    if (key == k.key) return decodeBool(value, key, &(cfg->*k.field));
  return Failf("{}unknown key {}", position(key_node), Quote(key));
}

// Decodes the document's root into *cfg; a null root leaves it unchanged.
Result<void> decodeRoot(fy_node* root, VIRA* cfg) {
  if (root == nullptr || isNull(root)) return Ok();
  if (!fy_node_is_mapping(root))
    return Failf("{}cannot decode {} into the configuration (a mapping)", position(root), kindName(root));
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iter))
    VIRA_CHECK(decodeField(fy_node_pair_key(pair), fy_node_pair_value(pair), cfg));
  return Ok();
}

// The parser's collected errors, one per line, or a general message.
Error parserError(fy_diag* diag) {
  std::string message;
  void* iter = nullptr;
  while (fy_diag_error* err = fy_diag_errors_iterate(diag, &iter)) {
    if (!message.empty()) message += '\n';
    message += fmt::format("line {}, column {}: {}", err->line, err->column, err->msg ? err->msg : "invalid YAML");
  }
  if (message.empty()) message = "invalid YAML";
  return Error(std::move(message));
}

// YAML is Unicode text, and libfyaml 0.7 never returns from a directive that a
// malformed UTF-8 sequence cuts off at the end of the file ("%\xff"), so the
// bytes are checked before the parser sees them. The file is left rewound.
Result<void> checkUTF8(const std::string& path, FILE* file) {
  std::string content;
  char buf[8192];
  while (size_t n = std::fread(buf, 1, sizeof buf, file)) content.append(buf, n);
  if (std::ferror(file)) return Fail(PathError("read", path, errno));
  std::rewind(file);
  int line = 1, column = 1;
  for (std::string_view rest = content; !rest.empty(); ++column) {
    size_t n = ValidUTF8SequenceLength(rest);
    if (n == 0) return Failf("line {}, column {}: invalid UTF-8", line, column);
    if (rest.front() == '\n') {
      ++line;
      column = 0;
    }
    rest.remove_prefix(n);
  }
  return Ok();
}

// Wraps a parser over an open file; next() yields one document at a time.
class DocumentStream {
 public:
  static Result<DocumentStream> Open(const std::string& path, FILE* file) {
    fy_diag_cfg diag_cfg;
    fy_diag_cfg_default(&diag_cfg);
    diag_cfg.fp = nullptr;
    diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};  // never print
    std::unique_ptr<fy_diag, DiagDestroyer> diag(fy_diag_create(&diag_cfg));
    if (!diag) return Failf("create YAML diagnostics");
    fy_diag_set_collect_errors(diag.get(), true);
    fy_parse_cfg parse_cfg{};
    // Duplicate keys stay refused: FYPCF_ALLOW_DUPLICATE_KEYS is not set.
    parse_cfg.flags =
        static_cast<fy_parse_cfg_flags>(FYPCF_RESOLVE_DOCUMENT | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
    parse_cfg.diag = diag.get();
    std::unique_ptr<fy_parser, ParserDestroyer> parser(fy_parser_create(&parse_cfg));
    if (!parser) return Failf("create YAML parser");
    if (fy_parser_set_input_fp(parser.get(), path.c_str(), file) != 0) return Failf("set YAML input");
    return DocumentStream(std::move(diag), std::move(parser));
  }

  // The next document, or kEOF at the end of the stream, or the parse error.
  Result<std::unique_ptr<Document>> Next() {
    fy_document* doc = fy_parse_load_document(parser_.get());
    if (doc == nullptr) {
      if (fy_parser_get_stream_error(parser_.get()) || fy_diag_got_error(diag_.get()))
        return Fail(parserError(diag_.get()));
      return Fail(kEOF);
    }
    auto owned = std::make_unique<Document>(parser_.get(), doc);
    if (fy_diag_got_error(diag_.get())) return Fail(parserError(diag_.get()));
    return owned;
  }

 private:
  DocumentStream(std::unique_ptr<fy_diag, DiagDestroyer> diag, std::unique_ptr<fy_parser, ParserDestroyer> parser)
      : diag_(std::move(diag)), parser_(std::move(parser)) {}

  // The parser refers to the diagnostics, so it is declared (destroyed) after.
  std::unique_ptr<fy_diag, DiagDestroyer> diag_;
  std::unique_ptr<fy_parser, ParserDestroyer> parser_;
};

}  // namespace

Result<void> decodeStrictSingleDocument(const std::string& path, VIRA* cfg) {
  auto opened = platform::OpenReadStream(path);
  if (!opened) return Failf("open {}: {}", path, opened.error());
  std::unique_ptr<FILE, FileCloser> file(*opened);
  // libfyaml takes an unreadable stream (a directory) for an empty one; report
  // the read failure the way a plain read would.
  auto info = platform::FileInfoOf(::fileno(file.get()), path);
  if (!info) return Failf("decode {}: {}", path, info.error());
  if (info->type == platform::FileType::kDirectory)
    return Failf("decode {}: {}", path, PathError("read", path, EISDIR));
  if (auto text = checkUTF8(path, file.get()); !text) return Failf("decode {}: {}", path, text.error());
  auto stream = DocumentStream::Open(path, file.get());
  if (!stream) return Failf("decode {}: {}", path, stream.error());

  // Decode into a copy so a failed decoding leaves *cfg as it was.
  VIRA decoded = *cfg;
  auto first = stream->Next();
  if (!first) return Failf("decode {}: {}", path, first.error());
  if (auto ok = decodeRoot(fy_document_root((*first)->get()), &decoded); !ok)
    return Failf("decode {}: {}", path, ok.error());

  auto second = stream->Next();
  if (!second) {
    if (Is(second.error(), kEOF)) {
      *cfg = std::move(decoded);
      return Ok();
    }
    return Failf("decode {}: {}", path, second.error());
  }
  return Failf("decode {}: multiple YAML documents are not allowed", path);
}

}  // namespace vira::config
