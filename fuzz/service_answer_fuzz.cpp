// fuzz-links: vesk_github vesk_google_client
// Arbitrary bytes as what GitHub and Google answer, read the way the routes
// read them: GitHub's REST objects into their records, its GraphQL project
// nodes and paged connections, its "Link" header; Google's error documents and
// its token endpoint's answers. The first byte picks the reader, the rest is
// the answer, after a byte that picks among a reader's variants (a record
// kind, a page size, an HTTP status).
//
// An answer the server cannot use must end in the refusal the reader declares
// (a record::ValidationError, a GitHub or Google error with a status the web
// edge answers), never in another exception, a crash or undefined behaviour.
// What a reader accepts must survive what the route does with it next: a
// record written to JSON reads back to the same JSON, and the route's answer
// envelope {"data", "meta"} around it passes the answer model the route
// declares.

#include "fuzz/harness/fuzz_input.hpp"
#include "github/responses/commit.hpp"
#include "github/responses/contributor.hpp"
#include "github/responses/issue.hpp"
#include "github/responses/project.hpp"
#include "github/responses/release.hpp"
#include "github/services/graphql/answer_path.hpp"
#include "github/services/graphql/issue.hpp"
#include "github/services/graphql/project.hpp"
#include "github/services/graphql/project_details.hpp"
#include "github/services/connect.hpp"
#include "github/services/errors.hpp"
#include "google/client/errors.hpp"
#include "google/client/token_endpoint.hpp"
#include "handler/response/response.hpp"
#include "http/response.hpp"
#include "json/json.hpp"
#include "record/errors.hpp"
#include "record/json_values.hpp"
#include "record/typed_record.hpp"
#include "record/validate.hpp"

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace vesk;

// The statuses the web edge gives a refused upstream answer.
bool is_refusal_status(int status) { return status >= 400 && status <= 599; }

// A record the reader accepted, as the route sends it on: written, read back
// the way a cached copy is, and wrapped in the envelope its answer model checks.
template <class T>
void check_sent_on(const T& accepted) {
  const json::Value written = record::to_json(accepted);
  FUZZ_CHECK(record::same_json(record::to_json(record::from_json<T>(written)), written));
  const record::Type model = handler::ApiResponse::of(record::type_of<T>(), record::Type::any());
  const json::Value envelope = handler::ApiResponse{written, nullptr}.dump();
  try {
    (void)record::validate_value(model, envelope);
  } catch (const record::ValidationError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    FUZZ_CHECK(!"an accepted record fails its answer model");
  }
}

// `read` gives a T, or an optional one where GitHub's null stands for none.
template <class T, class Read>
void read_rest_object(const json::Value& answer, Read read) {
  try {
    if (const std::optional<T> accepted = read(answer)) check_sent_on(*accepted);
  } catch (const record::ValidationError& e) {
    FUZZ_CHECK(!e.errors().empty());
  }
}

void read_github_rest(unsigned kind, const json::Value& answer) {
  using namespace github;
  switch (kind % 5) {
    case 0: read_rest_object<Issue>(answer, &Issue::from_dict); break;
    case 1: read_rest_object<Commit>(answer, &Commit::from_dict); break;
    case 2: read_rest_object<Release>(answer, &Release::from_dict); break;
    case 3: read_rest_object<Contributor>(answer, &Contributor::from_dict); break;
    default: read_rest_object<Collaborator>(answer, &Collaborator::from_dict); break;
  }
}

// A project item as the GraphQL task reads it: its plain form is what the
// cache keeps, and the cached copy must read back to the same item.
void read_project_item(const json::Value& node) {
  try {
    const github::ProjectItem item = github::ProjectItem::from_github(node);
    const json::Object dumped = item.model_dump();
    FUZZ_CHECK(record::same_json(github::ProjectItem::from_dict(dumped).model_dump(), dumped));
    check_sent_on(item);
  } catch (const record::ValidationError& e) {
    FUZZ_CHECK(!e.errors().empty());
  }
  read_rest_object<github::GQLProjectItemBasic>(node, &github::GQLProjectItemBasic::from_dict);
  read_rest_object<github::GQLProjectDetails>(node, &github::GQLProjectDetails::from_dict);
}

// A REST project list cut into the caller's page: the page never holds more
// than asked and its counts agree with what was kept.
void read_project_list(std::uint8_t per_page_byte, std::uint8_t page_byte, const json::Value& answer) {
  if (!answer.is_array()) return;
  const std::int64_t per_page = 1 + per_page_byte % 100;
  // Pages far past the end are a caller's to ask for.
  const std::int64_t page = page_byte >= 31 ? std::numeric_limits<std::int64_t>::max() : page_byte;
  try {
    const auto list = github::ProjectListResponse::from_dict(answer.get_array(), per_page, page);
    FUZZ_CHECK(static_cast<std::int64_t>(list.data.size()) <= per_page);
    FUZZ_CHECK(list.meta.total <= static_cast<std::int64_t>(answer.get_array().size()));
    FUZZ_CHECK(list.meta.total_page * per_page >= list.meta.total);
    FUZZ_CHECK(!list.meta.has_next || !list.data.empty());
    check_sent_on(list);
  } catch (const record::ValidationError& e) {
    FUZZ_CHECK(!e.errors().empty());
  }
}

// A paged GraphQL connection: either refused as GitHub's fault (502) or read
// into a meta whose page count covers the total it states, and a next cursor
// exactly when GitHub says there is a next page.
void read_connection(std::uint8_t per_page_byte, const json::Value& answer) {
  if (!answer.is_object()) return;
  const json::Object& connection = answer.get_object();
  const std::int64_t per_page = 1 + per_page_byte % 100;
  try {
    const github::GithubApiCursorMeta meta = github::cursor_meta_of(connection, per_page);
    FUZZ_CHECK(meta.total >= 0 && meta.total_page >= 0);
    FUZZ_CHECK(meta.total_page >= meta.total / per_page);
    check_sent_on(meta);
  } catch (const github::GithubRequestError& e) {
    FUZZ_CHECK(e.status_code() == 502);
  }
  try {
    const auto next = github::next_page_cursor(connection, std::nullopt, "items");
    FUZZ_CHECK(next.has_value() == github::has_next_page(connection));
    // Following the cursor just followed would ask for the same page for ever.
    if (next) {
      (void)github::next_page_cursor(connection, next, "items");
      FUZZ_CHECK(!"the same cursor was followed twice");
    }
  } catch (const github::GithubRequestError& e) {
    FUZZ_CHECK(e.status_code() == 502);
  }
  (void)github::connection_nodes(connection);
}

// The "Link" header's relations are page numbers or cursors, or the header is
// refused as GitHub's fault.
void read_link_header(std::string_view header) {
  try {
    const json::Object pages = github::parse_link_header(header);
    for (const auto& relation : pages) {
      FUZZ_CHECK(relation.value().is_int64() || relation.value().is_string());
    }
  } catch (const github::GithubRequestError& e) {
    FUZZ_CHECK(e.status_code() == 502);
  }
}

http::Response google_answer(std::uint8_t status_byte, std::string_view body) {
  static constexpr int kStatuses[] = {200, 201, 204, 301, 400, 401, 403, 404, 409, 429, 500, 503, 0, 99, 600, 999};
  http::Response response;
  response.status = kStatuses[status_byte % std::size(kStatuses)];
  response.body = std::string(body);
  return response;
}

// Google's refusal as the caller sees it: a status the web edge can answer.
void read_google_error(std::uint8_t status_byte, std::string_view body) {
  const auto refusal = google::client::GoogleApiError::from_response(google_answer(status_byte, body));
  FUZZ_CHECK(is_refusal_status(refusal.status_code()));
  FUZZ_CHECK(!std::string_view(refusal.what()).empty());
}

// A token answer either gives a usable token with an expiry after the moment
// it was asked for, or is refused as a failed sign-in (401), an outage (503),
// an answer Google does not document (502) or this server's own client
// refused (500).
void read_token_answer(std::uint8_t status_byte, std::string_view body) {
  const auto now = std::chrono::system_clock::now();
  try {
    const auto answer =
        google::client::read_token_answer(google_answer(status_byte, body), now, "Refreshing the access token failed");
    FUZZ_CHECK(!answer.access_token.empty());
    FUZZ_CHECK(!answer.expiry || *answer.expiry >= now);
  } catch (const google::client::GoogleAuthError& e) {
    FUZZ_CHECK(e.status_code() == 401);
  } catch (const google::client::GoogleTokenEndpointUnavailable& e) {
    FUZZ_CHECK(e.status() == 503);
  } catch (const google::client::GoogleTokenAnswerUnreadable& e) {
    FUZZ_CHECK(e.status() == 502);
  } catch (const google::client::GoogleClientRefused& e) {
    FUZZ_CHECK(e.status_code() == 500);
  }
}

}  // namespace

void fuzz_input(std::string_view data) {
  if (data.size() < 3) return;
  const auto pick = static_cast<std::uint8_t>(data[0]);
  const auto a = static_cast<std::uint8_t>(data[1]);
  const std::string_view body = data.substr(2);
  switch (pick % 8) {
    case 5: read_link_header(body); return;
    case 6: read_google_error(a, body); return;
    case 7: read_token_answer(a, body); return;
    default: break;
  }
  json::Value answer;
  try {
    answer = json::parse(body);
  } catch (const json::ParseError&) {
    return;
  }
  switch (pick % 8) {
    case 0:
    case 1: read_github_rest(a, answer); break;
    case 2: read_project_item(answer); break;
    case 3: read_project_list(a, static_cast<std::uint8_t>(pick >> 3), answer); break;
    default: read_connection(a, answer); break;
  }
}
