// Header fields of a request or a response.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vira::http {

// An ordered list of fields. Names compare without regard to letter case, as
// HTTP field names do; a name may occur several times (two Authorization
// fields stay two values), and values keep the order in which they came.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping any earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of this name by one with this value.
  void Set(std::string_view name, std::string_view value);
  // Removes every field of this name.
  void Del(std::string_view name);

  // The first value of the name, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // How many fields have the name, and the first one's value ("" when
  // none): what callers that refuse repeated fields need, without a list.
  size_t Count(std::string_view name) const;
  std::string_view First(std::string_view name) const;

  // All fields in order, with names as they were given.
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace vira::http
