#pragma once
// People in GitHub REST answers: a Git identity of a commit, an account in the
// short form GitHub nests in other objects, and a repository collaborator.
// Keys GitHub adds beyond these fields are dropped.

#include "github/utils/date_time.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::github {

struct GitUser {
  DateTime date;
  std::optional<std::string> name;
  std::optional<std::string> email;

  static const record::RecordType& record_type();
};

struct SimpleUser {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::string login;
  std::int64_t id = 0;
  std::string node_id;
  std::string avatar_url;
  std::optional<std::string> gravatar_id;
  std::string url;
  std::string html_url;
  std::string followers_url;
  std::string following_url;
  std::string gists_url;
  std::string starred_url;
  std::string subscriptions_url;
  std::string organizations_url;
  std::string repos_url;
  std::string events_url;
  std::string received_events_url;
  std::string type;
  bool site_admin = false;
  std::optional<std::string> starred_at;
  std::optional<std::string> user_view_type;

  static const record::RecordType& record_type();
  // Throws record::ValidationError for a value of the wrong kind.
  [[nodiscard]] static SimpleUser from_dict(const json::Value& data);
};

struct Permissions {
  bool pull = false;
  bool push = false;
  bool admin = false;
  std::optional<bool> triage;
  std::optional<bool> maintain;

  static const record::RecordType& record_type();
  [[nodiscard]] static Permissions from_dict(const json::Value& data);
};

struct Collaborator : SimpleUser {
  std::string role_name;
  std::optional<Permissions> permissions;

  static const record::RecordType& record_type();
  [[nodiscard]] static Collaborator from_dict(const json::Value& data);
};

}  // namespace vesk::github
