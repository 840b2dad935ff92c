#pragma once
// What api.github.com refuses before it looks at the route: a request without
// a User-Agent is answered 403 with GitHub's plain-text message, REST, GraphQL
// and the Copilot endpoints alike.

#include "fakes/fake_server.hpp"

#include <string_view>

namespace vesk::fakes {

inline constexpr std::string_view kGithubMissingUserAgentMessage =
    "Request forbidden by administrative rules. Please make sure your request has a User-Agent header";

// The gate to add to a server standing in for api.github.com.
[[nodiscard]] Gate github_front_door();

}  // namespace vesk::fakes
