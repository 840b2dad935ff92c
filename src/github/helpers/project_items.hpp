#pragma once
// The item listing of a Projects V2 project, launched from the caller's
// request: answered from the caller's cached item list, collected by a task on
// a worker (waited for only when asked), or collected in this process when no
// worker runs; every road filters, pages or summarises the same way and posts
// the answer to the callback URLs.

#include "github/helpers/search_launcher.hpp"
#include "github/requests/projects.hpp"
#include "json/json.hpp"

#include <optional>

namespace vesk::github {

// [data, meta], or none while a worker collects without a waiting caller (the
// route answers {"is_processing": true}). Throws host::BadRequestException
// "Organization and number must be provided" before touching the cache.
[[nodiscard]] std::optional<json::Array> get_items_from_project(const SearchServices& services,
                                                                const credentials::AuthenticationScheme& credential,
                                                                const requests::GithubListProjectCardsRequest& request);

}  // namespace vesk::github
