#include "fakes/github_front_door.hpp"

#include <string>

namespace vesk::fakes {

Gate github_front_door() {
  return [](const RecordedRequest& request) -> std::optional<Reply> {
    if (!request.header("User-Agent").empty()) return std::nullopt;
    // GitHub's edge answers this one in plain text, not in its JSON error shape.
    return Reply::text(std::string(kGithubMissingUserAgentMessage) +
                           " (https://docs.github.com/en/rest/overview/resources-in-the-rest-api#user-agent-required)."
                           " Check https://developer.github.com for other possible causes.\n",
                       403);
  };
}

}  // namespace vesk::fakes
