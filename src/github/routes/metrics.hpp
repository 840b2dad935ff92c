#pragma once
// The activity routes: GitHub's repository commit statistics with GitHub's
// own status (202 while GitHub is still computing them), and the
// contribution statistics of users with their breakdowns trimmed as asked.

#include "github/route_deps.hpp"
#include "json/json.hpp"

namespace vesk::handler {
class Router;
}

namespace vesk::github::routes {

void add_metrics_routes(handler::Router& router, const RouteDeps& deps);

// A trimmed copy of `obj` (the plain form of the statistics): without
// `detailed_exclusion_only` every "breakdown" member is dropped; with it the
// breakdowns stay and, inside them, number lists become empty and nested
// lists and objects other than those lists are dropped.
[[nodiscard]] json::Value exclude_breakdowns(const json::Value& obj, bool detailed_exclusion_only = false,
                                             bool in_breakdown = false);

}  // namespace vesk::github::routes
