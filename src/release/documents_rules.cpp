/*
 * Checks text fields byte by byte, answering with a bool, and builds the typed error that carries
 * a field name and a reason.
 */
#include "release/documents_rules.h"

#include "base/strings.h"

namespace vira::release {

bool IsLowerHex(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool IsLowerAlnum(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

bool IsTrimmedNonEmpty(std::string_view text) { return !text.empty() && TrimSpace(text).size() == text.size(); }

bool IsCleanName(std::string_view text) {
  // The explicit length 3 keeps the leading NUL in the search set; without it the view would end
  // at that NUL and match nothing.
  return IsTrimmedNonEmpty(text) && text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace vira::release

#include "release/documents.h"

namespace vira::release {

Error NewValidationError(std::string field, std::string reason) {
  // Composed before the moves below, which may leave field and reason empty.
  std::string message =
      field.empty() ? "invalid release data: " + reason : "invalid release field " + field + ": " + reason;
  return Error::Kind(ValidationError{std::move(field), std::move(reason)}, std::move(message));
}

}  // namespace vira::release
