#pragma once
// The Cursor admin API as the Cursor plugin reads it: a team's daily usage over
// a period and its spending. Each operation is one POST with a JSON body and
// the caller's key as a Basic credential; the API's JSON answer comes back
// unread.

#include "http/request.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::http {
class Client;
}  // namespace vesk::http

namespace vesk::cursor_analytics {
namespace credentials {
class BasicAuthAuthentication;
}  // namespace credentials

namespace services {

// The spending query; an absent member stays out of the body, so the API's
// own default applies to it (sorted by date, descending, first page).
struct TeamSpendQuery {
  std::optional<std::string> search_term;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_direction;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;
};

class CursorApiService {
 public:
  // Keeps references to the credential and the client, which must outlive the
  // service; `api_url` loses every trailing "/".
  CursorApiService(const credentials::BasicAuthAuthentication& auth_scheme, std::string api_url, http::Client& http);

  [[nodiscard]] const std::string& api_url() const noexcept { return api_url_; }

  // POST /teams/daily-usage-data {"startDate", "endDate"} (epoch milliseconds,
  // passed through unchecked).
  [[nodiscard]] json::Value get_daily_usage_data(std::int64_t start_date, std::int64_t end_date) const;
  // POST /teams/spend with the members of `query` that are present, in the
  // order "searchTerm", "sortBy", "sortDirection", "page", "pageSize".
  [[nodiscard]] json::Value get_team_spend(const TeamSpendQuery& query) const;

  // The request of one call: api_url + endpoint, the credential's headers and
  // nothing else of ours, `payload` as the JSON body.
  [[nodiscard]] http::Request build_request(std::string_view endpoint, json::Object payload) const;

 private:
  // Throws http::StatusError for a status outside 200..299 and
  // http::ServiceError for no answer or a body that is not JSON.
  [[nodiscard]] json::Value make_request(std::string_view endpoint, json::Object payload) const;

  const credentials::BasicAuthAuthentication& auth_scheme_;
  std::string api_url_;
  http::Client& http_;
};

}  // namespace services
}  // namespace vesk::cursor_analytics
