#include "github/helpers/issue_search.hpp"

#include "credentials/scheme.hpp"
#include "github/helpers/common.hpp"
#include "github/tasks/search_issues_task.hpp"
#include "record/typed_record.hpp"

#include <algorithm>

namespace vesk::github {

std::vector<IssueFields> resolve_search_issues_fields(const std::optional<std::vector<IssueFields>>& fields) {
  if (!fields || fields->empty()) return search_issues_task::CORE_FIELDS;
  std::vector<IssueFields> resolved = *fields;
  if (std::find(resolved.begin(), resolved.end(), IssueFields::URL) == resolved.end()) {
    resolved.push_back(IssueFields::URL);
  }
  return resolved;
}

json::Object search_issues_parameters(const requests::SearchIssuesRequest& request) {
  const auto date = [](const std::optional<std::string>& text) {
    const auto parsed = convert_to_datetime(text);
    return parsed ? datetime_argument(*parsed) : json::Value(nullptr);
  };
  const auto text = [](const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
  };
  const json::Object all{
      {"since", date(request.since)},
      {"until", date(request.until)},
      {"state", request.state ? record::to_json(*request.state) : json::Value(nullptr)},
      {"creator", text(request.creator)},
      {"sort", record::to_json(request.sort.value_or(IssueOrderBy::UPDATED))},
      {"direction", record::to_json(request.direction.value_or(Direction::DESC))},
      {"labels", request.labels ? record::to_json(*request.labels) : json::Value(nullptr)},
      {"assignee", text(request.assignee)},
      {"milestone", request.milestone ? json::Value(*request.milestone) : json::Value(nullptr)}};
  json::Object parameters;
  for (const auto& entry : all) {
    if (!entry.value().is_null()) parameters.emplace(entry.key(), entry.value());
  }
  return parameters;
}

std::optional<json::Object> search_issues(const SearchServices& services,
                                          const credentials::AuthenticationScheme& credential,
                                          const requests::SearchIssuesRequest& request) {
  check_callback_urls(services, request.callback_urls);
  SearchRequest search;
  search.token = credential.get_token();
  search.repositories = resolve_search_repositories(*services.deps.http, credential, request.repositories);
  search.parameters = search_issues_parameters(request);
  const auto fields = resolve_search_issues_fields(request.fields);
  search.fields = record::to_json(fields);
  search.query_project_details =
      std::find(fields.begin(), fields.end(), IssueFields::PROJECT_DETAILS) != fields.end();
  search.summarize = request.summarize.value_or(false);
  search.callback_urls = request.callback_urls ? record::to_json(*request.callback_urls) : json::Value(nullptr);
  const bool waiting = request.waiting.value_or(false) && !has_callback_urls(request.callback_urls);
  return launch_search(search_issues_task::search_kind(), services, std::move(search), waiting);
}

}  // namespace vesk::github
