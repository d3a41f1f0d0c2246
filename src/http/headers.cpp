/*
 * Keeps header fields in a flat list searched from the front, so each lookup or removal costs a
 * pass over the fields.
 */
#include "http/headers.h"

#include <algorithm>

#include "base/strings.h"

namespace vira::http {

void Headers::Add(std::string_view name, std::string_view value) {
  // Room for a usual request's or answer's fields at once, rather than
  // growing the list three times.
  if (fields_.empty()) fields_.reserve(8);
  fields_.emplace_back(name, value);
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The new field goes to the end: setting A to 3 in A:1, B:2 gives B:2, A:3. Neither argument may
  // view a field that Del removes.
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const { return std::string(First(name)); }

size_t Headers::Count(std::string_view name) const {
  return std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

// The view points into the list and holds only until the fields change; Get returns a copy
// instead.
std::string_view Headers::First(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (EqualFold(n, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace vira::http
