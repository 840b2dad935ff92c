#pragma once
// The answer of the routes that run GitHub's own issue search: the items as
// GitHub sent them as data ([] when absent) and {"total": GitHub's
// "total_count"} (null when absent) as meta.

#include "github/responses/response.hpp"
#include "handler/route_result.hpp"

namespace vesk::github::routes {

[[nodiscard]] inline handler::DataMeta search_answer(const GithubAPIResponse& response) {
  const auto* body = response.data.if_object();
  const auto* items = body != nullptr ? body->if_contains("items") : nullptr;
  const auto* total = body != nullptr ? body->if_contains("total_count") : nullptr;
  return handler::DataMeta{items != nullptr ? *items : json::Value(json::Array{}),
                           json::Object{{"total", total != nullptr ? *total : json::Value(nullptr)}}};
}

}  // namespace vesk::github::routes
