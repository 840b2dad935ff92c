#pragma once
// A loopback GitHub: the REST API (repositories of organisations and personal
// accounts, any seeded listing with GitHub's page-number paging and Link
// headers, statistics that answer 202 while "computing"), the GraphQL endpoint
// and the OAuth App grant deletion. It refuses what GitHub refuses: a request
// without a User-Agent (403, on every route, tests' own routes included), a
// missing or unknown bearer token (401), a wrong API version (400), a media
// type that is not GitHub's (415), a page size over 100 (422), a grant
// deletion without the app's Basic credential (401). Tests script errors and
// GraphQL answers.

#include "fakes/fake_server.hpp"
#include "json/json.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fakes {

// An open issue of repository octo/`repo` as GitHub's REST API lists it.
[[nodiscard]] json::Value github_issue(int number, std::string_view repo, std::string_view created,
                                       std::string_view updated);

// Answers one GraphQL request: its "query" text, its "variables" and the
// recorded request (for headers). Returns the whole JSON answer.
using GraphqlHandler = std::function<json::Value(const std::string& query, const json::Object& variables,
                                                 const RecordedRequest& request)>;

class FakeGithub {
 public:
  static constexpr std::string_view kClientId = "Iv1.fakeclient";
  static constexpr std::string_view kClientSecret = "fake-client-secret";

  FakeGithub();
  ~FakeGithub();
  FakeGithub(const FakeGithub&) = delete;
  FakeGithub& operator=(const FakeGithub&) = delete;

  [[nodiscard]] FakeServer& server();
  // VESK_UPSTREAM_REMAP entry sending api.github.com here.
  [[nodiscard]] std::string remap() const;

  // A token GitHub accepts, acting for `login`.
  void add_token(const std::string& token, const std::string& login);
  [[nodiscard]] bool is_revoked(const std::string& token) const;

  void add_organization(const std::string& login, const std::string& node_id);
  void add_user(const std::string& login);
  // A repository "owner/name" of an organisation or user added before.
  void add_repository(const std::string& owner, const std::string& name);

  // Any GET listing: `items` served at `path` page by page ("per_page" default
  // 30, at most 100; "page" default 1) with GitHub's Link header.
  void seed_list(const std::string& path, json::Array items);
  // Any GET listing GitHub pages by cursor (Projects V2): "per_page" items
  // after the "after" cursor, with a Link rel="next" carrying the next cursor.
  void seed_cursor_list(const std::string& path, json::Array items);
  // A search endpoint (/search/issues, ...): {"total_count", "incomplete_results",
  // "items"} paged like a listing, the "q" text recorded as GitHub read it.
  void seed_search(const std::string& path, json::Array items);
  // `method` `path` answers `value` with `status` to an authorised caller
  // (a repository's languages, one issue, a created comment, ...).
  void seed_object(const std::string& method, const std::string& path, json::Value value, int status = 200);
  // GET `path` answers 202 with {} `computing` times, then `value` with 200.
  void seed_statistic(const std::string& path, json::Value value, int computing);

  // The next `times` requests of `method` to `path` answer `status` with
  // GitHub's error document {"message": message}.
  void fail_next(const std::string& method, const std::string& path, int status, std::string message, int times = 1);

  // Replaces the built-in GraphQL answers (organisation id lookup).
  void on_graphql(GraphqlHandler handler);

  // Every page of a seeded listing (seed_list) waits this long before it is
  // answered, as a slow GitHub does (default none).
  void set_page_delay(std::chrono::milliseconds delay);
  // Every page of a seeded listing from now on waits for server().release()
  // (or the fake's end) before it is answered, as a GitHub that does not
  // answer does.
  void hold_pages();

  // Requests to a path so far.
  [[nodiscard]] std::vector<RecordedRequest> requests_to(std::string_view path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeServer server_;
};

}  // namespace vesk::fakes
