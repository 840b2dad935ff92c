#pragma once
// Bodies of the commit listing of one repository and of the commit search over
// the pull requests of many.

#include "github/helpers/search_fields.hpp"
#include "github/requests/repositories.hpp"
#include "handler/model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::github::requests {

struct GetCommitsRequest : BasicRepositoryRequest {
  std::optional<std::string> sha;
  std::optional<std::string> path;
  std::optional<std::string> author;
  std::optional<std::string> committer;
  std::optional<std::int64_t> per_page = 30;
  std::optional<std::int64_t> page = 1;
  std::optional<std::string> since;
  std::optional<std::string> until;

  static const record::RecordType& record_type();
};

struct SearchCommitsRequest : handler::BaseRequestModel {
  std::optional<std::vector<std::string>> repositories;
  std::optional<std::string> author;
  std::optional<std::vector<CommitFields>> fields;
  std::optional<bool> summarize = false;
  std::optional<std::vector<std::string>> callback_urls;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<bool> waiting;

  static const record::RecordType& record_type();
};

// The description the multi-repository search bodies share, "{DEFAULT_OWNER}"
// written as it stands.
[[nodiscard]] const std::string& repositories_description();

}  // namespace vesk::github::requests
