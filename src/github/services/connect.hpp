#pragma once
// The one way GitHub's REST API is called: the caller's credential, GitHub's
// media-type and API-version headers, a query written the way GitHub reads it,
// a JSON body, a time limit, and a typed error for every failure.
//
//   auto answer = send_request_to_github(http, credential, {
//       .path = "repos/" + path_segment(owner) + "/" + path_segment(repo) + "/issues",
//       .params = {{"state", "open"}, {"per_page", 30}, {"page", 1}}});

#include "github/responses/response.hpp"
#include "host/runtime/page_walk.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}

namespace vesk::github {

// Query parameters in the order sent; a name may repeat. Text is sent as is,
// integers in decimal, booleans as "true"/"false", a list joined with ","
// (GitHub's form for lists such as labels); null leaves the parameter out.
using QueryParams = std::vector<std::pair<std::string, json::Value>>;

// A query value from optional text: absent text leaves the parameter out.
[[nodiscard]] inline json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

struct RestRequest {
  std::string method = "GET";
  // Under the API root, with or without a leading "/". Caller text in it must
  // come through path_segment.
  std::string path;
  QueryParams params;
  // Sent as JSON when present and not empty.
  std::optional<json::Object> body;
  std::string base_url = "https://api.github.com";
  std::string api_version = "2022-11-28";
  std::string accept = "application/vnd.github+json";
};

// One path segment from caller text (owner, repository, organisation, login),
// percent-encoded. "", "." and ".." are refused with 400: URL normalisation
// would turn them into another endpoint.
[[nodiscard]] std::string path_segment(std::string_view text);

// The query text: each character kept when it is a letter, digit, "_", ".",
// "-", "~" or ":"; a space as "+"; everything else, "+" included, as %XX of its
// UTF-8 bytes. std::invalid_argument for a value that has no query form (an
// object, or a list holding one).
[[nodiscard]] std::string encode_query(const QueryParams& params);

// base_url + "/" + path without its leading "/" characters.
[[nodiscard]] std::string build_url(const RestRequest& request);

// The paging relations of a "Link" header: relation to the first "page" value
// of the link's URL as an integer, else its "after" value, else its "before"
// value; links with none of them are left out, and a later link of the same
// relation wins. Throws GithubRequestError (502) for a header that cannot be
// read, or whose page number is not between 1 and 2^31 - 1.
[[nodiscard]] json::Object parse_link_header(std::string_view link_header);

// Sends the request with the credential's headers over GitHub's own, within
// DEFAULT_REQUEST_TIMEOUT. Throws GithubApiError for a status outside 200-299
// and GithubRequestError for a time-out, a transport failure or a body that is
// not JSON. An empty body of a successful answer is a null `data`.
[[nodiscard]] GithubAPIResponse send_request_to_github(http::Client& http, const credentials::AuthenticationScheme& credential,
                                                       const RestRequest& request);

// Reads a page-numbered listing: sends `request` with "per_page" and "page"
// (1, 2, ...) added and hands each answer to `take`, which answers how many
// items the page held. Stops after a page without a "next" link or with fewer
// than `per_page` items: a short page is the last one whatever the links say,
// so a peer offering a next page of nothing forever cannot hold the caller.
// A listing longer than `walk` may read (by default: more items than
// VESK_MAX_ITEMS_PER_WALK; a reader that only counts hands in
// host::runtime::PageWalk::counting()) is refused
// (host::runtime::PageCapReached, 422): every reader of a whole listing counts,
// sorts or searches it, and a cut one would look complete. No page is read
// once the caller has left or run out of time (host::runtime::RequesterStopped).
// Errors of send_request_to_github and of `take` pass through.
void follow_pages(http::Client& http, const credentials::AuthenticationScheme& credential, RestRequest request,
                  std::int64_t per_page, const std::function<std::size_t(const GithubAPIResponse&)>& take,
                  host::runtime::PageWalk walk = {});

}  // namespace vesk::github
