#pragma once
// One successful GitHub REST answer: the decoded body, the status and the
// paging relations of its "Link" header.

#include "json/json.hpp"

#include <cstddef>
#include <optional>

namespace vesk::github {

struct GithubAPIResponse {
  // The decoded body; null for an answer without a body (204).
  json::Value data;
  std::optional<int> status_code;
  // Relation name ("next", "last", ...) to an integer page number or a cursor
  // text; empty when the answer had no "Link" header.
  json::Object pages;
  // Length of the body as it came, before decoding.
  std::size_t body_bytes = 0;
};

}  // namespace vesk::github
