#pragma once
// The callback-URL lists that the summary launch, its tasks and the run mark
// pass between them: kept as text lists, sent as JSON arrays.

#include "json/json.hpp"

#include <string>
#include <vector>

namespace vesk::google_drive::tasks {

// Appends the URLs of `more` that `urls` does not hold yet, in order.
void add_urls(std::vector<std::string>& urls, const std::vector<std::string>& more);

// The URLs as a JSON array, in order.
[[nodiscard]] json::Value url_list(const std::vector<std::string>& urls);

}  // namespace vesk::google_drive::tasks
