#include "github/responses/user.hpp"

#include "record/typed_record.hpp"

namespace vesk::github {

const record::RecordType& GitUser::record_type() {
  static const auto type = record::Record<GitUser>("GitUser")
                               .description("A Git user with basic information used in commits.")
                               .field(&GitUser::date, "date", timestamp_field())
                               .field(&GitUser::name, "name", {.default_value = nullptr})
                               .field(&GitUser::email, "email", {.default_value = nullptr})
                               .build();
  return *type;
}

const record::RecordType& SimpleUser::record_type() {
  static const auto type = record::Record<SimpleUser>("SimpleUser")
                               .description("A GitHub user.")
                               .field(&SimpleUser::name, "name", {.default_value = nullptr})
                               .field(&SimpleUser::email, "email", {.default_value = nullptr})
                               .field(&SimpleUser::login, "login", {.default_value = ""})
                               .field(&SimpleUser::id, "id", {.default_value = 0})
                               .field(&SimpleUser::node_id, "node_id", {.default_value = ""})
                               .field(&SimpleUser::avatar_url, "avatar_url", {.default_value = ""})
                               .field(&SimpleUser::gravatar_id, "gravatar_id", {.default_value = nullptr})
                               .field(&SimpleUser::url, "url", {.default_value = ""})
                               .field(&SimpleUser::html_url, "html_url", {.default_value = ""})
                               .field(&SimpleUser::followers_url, "followers_url", {.default_value = ""})
                               .field(&SimpleUser::following_url, "following_url", {.default_value = ""})
                               .field(&SimpleUser::gists_url, "gists_url", {.default_value = ""})
                               .field(&SimpleUser::starred_url, "starred_url", {.default_value = ""})
                               .field(&SimpleUser::subscriptions_url, "subscriptions_url", {.default_value = ""})
                               .field(&SimpleUser::organizations_url, "organizations_url", {.default_value = ""})
                               .field(&SimpleUser::repos_url, "repos_url", {.default_value = ""})
                               .field(&SimpleUser::events_url, "events_url", {.default_value = ""})
                               .field(&SimpleUser::received_events_url, "received_events_url", {.default_value = ""})
                               .field(&SimpleUser::type, "type", {.default_value = ""})
                               .field(&SimpleUser::site_admin, "site_admin", {.default_value = false})
                               .field(&SimpleUser::starred_at, "starred_at", {.default_value = nullptr})
                               .field(&SimpleUser::user_view_type, "user_view_type", {.default_value = nullptr})
                               .build();
  return *type;
}

SimpleUser SimpleUser::from_dict(const json::Value& data) { return record::from_json<SimpleUser>(data); }

const record::RecordType& Permissions::record_type() {
  static const auto type = record::Record<Permissions>("Permissions")
                               .description("Repository permissions for a collaborator.")
                               .field(&Permissions::pull, "pull")
                               .field(&Permissions::push, "push")
                               .field(&Permissions::admin, "admin")
                               .field(&Permissions::triage, "triage", {.default_value = nullptr})
                               .field(&Permissions::maintain, "maintain", {.default_value = nullptr})
                               .build();
  return *type;
}

Permissions Permissions::from_dict(const json::Value& data) { return record::from_json<Permissions>(data); }

const record::RecordType& Collaborator::record_type() {
  static const auto type = record::Record<Collaborator>("Collaborator")
                               .description("A GitHub repository collaborator.")
                               .base<SimpleUser>()
                               .field(&Collaborator::role_name, "role_name", {.default_value = ""})
                               .field(&Collaborator::permissions, "permissions", {.default_value = nullptr})
                               .build();
  return *type;
}

Collaborator Collaborator::from_dict(const json::Value& data) { return record::from_json<Collaborator>(data); }

}  // namespace vesk::github
