// config::ParseDotenv on arbitrary .env content. What it accepts must read
// back the same when written in canonical form (every value double-quoted).
#include <string>

#include "config/internal/dotenv.h"
#include "fuzz_util.h"

using namespace vira;

namespace {

// An ASCII letter or underscore first, then digits too: "_A1" passes, "1A" and the empty name do
// not.
bool validName(std::string_view name) {
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !alpha(name.front())) return false;
  for (char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// Builds one name="value" line per entry. The five characters switched on become two-character
// escapes, so a value holding a real line feed still fills one line; all other bytes are copied as
// they are.
std::string write(const config::EnvValues& values) {
  std::string out;
  for (const auto& [name, value] : values) {
    out += name + "=\"";
    for (char c : value) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default: out += c;
      }
    }
    out += "\"\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto values = config::ParseDotenv(fuzz::AsText(data, size));
  if (!values) {
    // Every refusal has to open with its position in the input.
    FUZZ_CHECK(values.error().message().starts_with("line "));
    return 0;
  }
  for (const auto& [name, value] : *values) {
    FUZZ_CHECK(validName(name));
    FUZZ_CHECK(value.find('\0') == std::string::npos);
  }
  auto again = config::ParseDotenv(write(*values));
  FUZZ_CHECK(again.has_value());
  // Compares the complete collections, so an entry lost or added by the rewrite fails as surely as
  // a changed value.
  FUZZ_CHECK(*again == *values);
  return 0;
}
