#include "github/services/graphql/fragments/repository.hpp"

namespace vesk::github {

const std::string_view REPOSITORY_FRAGMENT = R"(
    fragment RepositoryFragment on Repository {
        name
        owner {
            login
        }
    }
)";

const record::RecordType& GQLRepository::record_type() {
  static const auto type = record::Record<GQLRepository>("GQLRepository")
                               .description("Repository model.")
                               .field(&GQLRepository::name, "name", {.description = "The name of the repository"})
                               .field(&GQLRepository::owner, "owner", {.description = "The owner of the repository"})
                               .build();
  return *type;
}

json::Object GQLRepository::mapping(const json::Value& data) {
  json::Object out;
  out["name"] = member_or(data, "name");
  // No owner object: the field stays missing and validation names it.
  if (const json::Value* owner = member(&data, "owner"); owner != nullptr && owner->is_object()) {
    out["owner"] = member_or(*owner, "login");
  }
  return out;
}

}  // namespace vesk::github
