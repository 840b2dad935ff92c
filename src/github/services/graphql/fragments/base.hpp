#pragma once
// The common way a GraphQL model is built from one node of GitHub's answer:
// each model M supplies `static json::Object mapping(const json::Value& node)`
// (field name to value, leaving a field out to let its default apply) and a
// record declaration; gql_from_dict<M> runs M's own mapping and validates.

#include "github/utils/json_value.hpp"
#include "json/json.hpp"
#include "record/typed_record.hpp"

#include <optional>
#include <string_view>

namespace vesk::github {

// None for a node that is null or empty (mapping is not called). Throws
// record::ValidationError for a required field that is absent or null, or a
// value of the wrong kind; a failing nested node fails the whole model.
template <class M>
[[nodiscard]] std::optional<M> gql_from_dict(const json::Value& data) {
  if (!is_set(data)) return std::nullopt;
  return record::from_json<M>(M::mapping(data));
}

// A model's JSON form, for nesting it in an enclosing model's mapping.
template <class M>
[[nodiscard]] json::Value nested(const std::optional<M>& model) {
  return model ? record::to_json(*model) : json::Value(nullptr);
}

// For each (node key, field name) whose value is set, the text under the field
// name (read as a timestamp by the field); unset ones are left out.
void put_timestamps(json::Object& out, const json::Value& node,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace vesk::github
