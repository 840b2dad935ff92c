#pragma once
// A repository as the full issue and pull-request fragments select it.

#include "github/services/graphql/fragments/base.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk::github {

extern const std::string_view REPOSITORY_FRAGMENT;

struct GQLRepository {
  std::string name;
  std::string owner;  // the owner's login

  static const record::RecordType& record_type();
  [[nodiscard]] static json::Object mapping(const json::Value& data);
  [[nodiscard]] static std::optional<GQLRepository> from_dict(const json::Value& data) {
    return gql_from_dict<GQLRepository>(data);
  }
};

}  // namespace vesk::github
