#pragma once
// The cross-repository searches compute only the fields asked for. A caller
// that names the answer's fields in `response_fields` and no `fields` gets
// those computed: the names that are fields of the search; others name
// nothing the search could compute and are left to the answer's filter.

#include <optional>
#include <string>
#include <vector>

namespace vesk::github::routes {

template <class Field>
void fields_from_response(std::optional<std::vector<Field>>& fields,
                          const std::optional<std::vector<std::string>>& response_fields) {
  if (!response_fields || response_fields->empty() || (fields && !fields->empty())) return;
  std::vector<Field> named;
  for (const auto& name : *response_fields) {
    try {
      named.push_back(describe_enum(Field{}).value(name));
    } catch (const std::invalid_argument&) {
    }
  }
  if (!named.empty()) fields = std::move(named);
}

}  // namespace vesk::github::routes
