#pragma once
// A label as the issue and pull-request fragments select it.

#include "github/services/graphql/fragments/base.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk::github {

extern const std::string_view LABEL_FRAGMENT;

struct GQLLabel {
  std::string id;
  std::string name;
  std::string color;
  std::optional<std::string> description;
  bool is_default = false;

  static const record::RecordType& record_type();
  [[nodiscard]] static json::Object mapping(const json::Value& data);
  [[nodiscard]] static std::optional<GQLLabel> from_dict(const json::Value& data) { return gql_from_dict<GQLLabel>(data); }
};

}  // namespace vesk::github
