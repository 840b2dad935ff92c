#include "github/helpers/pull_request_search.hpp"

#include "credentials/scheme.hpp"
#include "github/tasks/search_pull_requests_task.hpp"
#include "record/typed_record.hpp"

#include <algorithm>

namespace vesk::github {

std::vector<PullRequestFields> resolve_search_pull_request_fields(
    const std::optional<std::vector<PullRequestFields>>& fields) {
  if (!fields || fields->empty()) return {PullRequestFields::NUMBER, PullRequestFields::TITLE, PullRequestFields::URL};
  std::vector<PullRequestFields> resolved = *fields;
  if (std::find(resolved.begin(), resolved.end(), PullRequestFields::URL) == resolved.end()) {
    resolved.push_back(PullRequestFields::URL);
  }
  return resolved;
}

json::Object search_pull_requests_parameters(const requests::SearchPullRequestsRequest& request) {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
  };
  const auto flag = [](const std::optional<bool>& value) { return value ? json::Value(*value) : json::Value(nullptr); };
  std::optional<PrOrderBy> sort = request.sort;
  if (request.merged.value_or(false)) sort = PrOrderBy::UPDATED;
  const json::Object all{{"merged", flag(request.merged)},
                         {"draft", flag(request.draft)},
                         {"author", text(request.author)},
                         {"labels", request.labels ? record::to_json(*request.labels) : json::Value(nullptr)},
                         {"since", text(request.since)},
                         {"until", text(request.until)},
                         {"state", request.state ? record::to_json(*request.state) : json::Value(nullptr)},
                         {"sort", sort ? record::to_json(*sort) : json::Value(nullptr)},
                         {"direction", record::to_json(request.direction.value_or(Direction::DESC))}};
  json::Object parameters;
  for (const auto& entry : all) {
    if (!entry.value().is_null()) parameters.emplace(entry.key(), entry.value());
  }
  return parameters;
}

std::optional<json::Object> search_pull_requests(const SearchServices& services,
                                                 const credentials::AuthenticationScheme& credential,
                                                 const requests::SearchPullRequestsRequest& request) {
  check_callback_urls(services, request.callback_urls);
  SearchRequest search;
  search.token = credential.get_token();
  search.parameters = search_pull_requests_parameters(request);
  search.repositories = resolve_search_repositories(*services.deps.http, credential, request.repositories);
  auto fields = resolve_search_pull_request_fields(request.fields);
  search.fields = record::to_json(fields);
  search.query_project_details =
      std::find(fields.begin(), fields.end(), PullRequestFields::PROJECT_DETAILS) != fields.end();
  search.summarize = request.summarize.value_or(false);
  search.callback_urls = request.callback_urls ? record::to_json(*request.callback_urls) : json::Value(nullptr);
  const bool waiting = request.waiting.value_or(false) && !has_callback_urls(request.callback_urls);
  return launch_search(search_pull_requests_task::search_kind(), services, std::move(search), waiting);
}

}  // namespace vesk::github
