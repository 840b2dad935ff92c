#include "github/routes/metrics.hpp"

#include "github/helpers/metrics.hpp"
#include "github/helpers/repositories.hpp"
#include "github/requests/repositories.hpp"
#include "github/requests/statistics.hpp"
#include "github/helpers/statistics/user_statistics.hpp"
#include "handler/decorators.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "record/typed_record.hpp"

#include <chrono>
#include <ctime>

namespace vesk::github::routes {
namespace {

constexpr const char* kAllContributorsDoc =
    "Returns the commit activity of all contributors of a repository.\n\n"
    "        Args:\n"
    "            request: The request object.\n"
    "            http_headers: The headers.\n\n"
    "        Returns:\n"
    "            Any: The commit activity of all contributors.\n"
    "        ";
constexpr const char* kLastYearDoc =
    "Returns the last year of commit activity grouped by `week`.\n\n"
    "        The days array is a group of commits per day, starting on `Sunday`.\n\n"
    "        Args:\n"
    "            request: The request object.\n"
    "            http_headers: The HTTP headers object.\n"
    "        ";
constexpr const char* kWeeklyDoc =
    "Returns the weekly commit count of a repository.\n\n"
    "        Args:\n"
    "            request: The request object.\n"
    "            http_headers: The headers.\n\n"
    "        Returns:\n"
    "            Any: The weekly commit count.\n"
    "        ";
constexpr const char* kStatisticsDoc =
    "Returns the contribution statistics of a user.\n\n"
    "        Args:\n"
    "            request: The request object.\n"
    "            http_headers: The HTTP headers object.\n\n"
    "        Returns:\n"
    "            dict: The contribution statistics of a user mapped to their username.\n"
    "        ";

using requests::BasicRepositoryRequest;
using requests::StatisticsRequest;
using StatisticFunction = StatisticResult (*)(http::Client&, const credentials::AuthenticationScheme&,
                                                          const std::string&, const std::string&);

// GitHub's status and data, as they came: 202 with null data while GitHub
// is still computing.
handler::WebAnswer statistic_answer(const StatisticResult& result) {
  return handler::WebAnswer{result.status, "application/json", json::dump(result.data), {}};
}

// "%Y-%m-%d" of the server's local clock, `days_back` days ago.
std::string local_date(int days_back) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                                std::chrono::hours(24 * days_back));
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  (void)std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

void add_statistic_route(handler::Router& router, const RouteDeps& deps, const char* path, const char* name,
                         const char* doc, StatisticFunction fetch) {
  (void)router.post(path)(handler::make_route(
      name, doc,
      [deps, fetch](const BasicRepositoryRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        return statistic_answer(fetch(*deps.http, *credential, request.owner, request.repo));
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}, record::Type::any()));
}

}  // namespace

json::Value exclude_breakdowns(const json::Value& obj, bool detailed_exclusion_only, bool in_breakdown) {
  if (const auto* object = obj.if_object()) {
    json::Object out;
    for (const auto& [key, value] : *object) {
      if (key == "breakdown") {
        if (detailed_exclusion_only) out[key] = exclude_breakdowns(value, detailed_exclusion_only, true);
        continue;
      }
      out[key] = exclude_breakdowns(value, detailed_exclusion_only, in_breakdown);
    }
    return out;
  }
  const auto* list = obj.if_array();
  if (list == nullptr) return obj;
  json::Array out;
  if (in_breakdown && detailed_exclusion_only) {
    for (const auto& item : *list) {
      if (item.is_array()) continue;
      const auto* entry = item.if_object();
      if (entry == nullptr) {
        out.push_back(item);
        continue;
      }
      json::Object kept;
      for (const auto& [key, value] : *entry) {
        const bool nested = value.is_object() || value.is_array();
        const bool numbers = key == "pull_request_numbers" || key == "issue_numbers";
        if (numbers && value.is_array()) {
          kept[key] = json::Array{};
        } else if (!nested || numbers) {
          kept[key] = value;
        }
      }
      out.push_back(std::move(kept));
    }
    return out;
  }
  for (const auto& item : *list) out.push_back(exclude_breakdowns(item, detailed_exclusion_only, in_breakdown));
  return out;
}

void add_metrics_routes(handler::Router& router, const RouteDeps& deps) {
  add_statistic_route(router, deps, "/get_all_contributor_commit_activity", "get_all_contributor_commit_activities",
                      kAllContributorsDoc, &get_all_contributor_commit_activity);
  add_statistic_route(router, deps, "/get_the_last_year_of_commit_activity", "get_commit_activity", kLastYearDoc,
                      &get_last_year_commit_activity);
  add_statistic_route(router, deps, "/get_weekly_commit_count", "get_weekly_commit_counts", kWeeklyDoc,
                      &get_weekly_commit_count);

  const auto answer_type = record::Type::map(
      record::Type::str(),
      record::Type::union_of({record::type_of<statistics::UserContributionStats>(), record::Type::map()}));
  // The logins are GitHub's: they key the answer as written, never re-cased.
  (void)router.post("/get_user_contribution_statistics")(handler::keep_keys(handler::make_route(
      "get_user_contribution_statistics", kStatisticsDoc,
      [deps](const StatisticsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        const std::string since = request.since && !request.since->empty() ? *request.since : local_date(7);
        const std::string until = request.until && !request.until->empty() ? *request.until : local_date(0);
        const statistics::StatisticsServices services{
            *deps.http, *credential, *deps.settings.cache, deps.settings.executor,
            [&](const std::string& organization) {
              return get_organization_members(*deps.http, *credential, *deps.settings.cache, organization);
            }};
        const auto stats = statistics::get_user_statistics(services, since, until, request.statistics,
                                                           request.organization, request.username);
        const bool exclude_breakdown = request.exclude_breakdown.value_or(false);
        const bool exclude_detailed = request.exclude_detailed_breakdown.value_or(true);
        json::Object answer;
        for (const auto& [login, user] : stats) {
          json::Value plain = record::to_json(user);
          if (exclude_breakdown || exclude_detailed) {
            plain = exclude_breakdowns(plain, exclude_detailed && !exclude_breakdown);
          }
          answer[login] = std::move(plain);
        }
        return json::Value(std::move(answer));
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}, answer_type)));
}

}  // namespace vesk::github::routes
