#include "github/services/connect.hpp"

#include "credentials/scheme.hpp"
#include "github/constants.hpp"
#include "github/services/errors.hpp"
#include "host/errors.hpp"
#include "host/runtime/page_walk.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/url.hpp"
#include "utils/percent_encoding.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vesk::github {
namespace {

// Search qualifiers ("repo:acme/api") keep their ':' as GitHub documents them.
void encode_into(std::string& out, std::string_view text) { out += utils::form_encode_component(text, ":"); }

std::string scalar_text(const std::string& name, const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      return std::string(value.get_string());
    case boost::json::kind::bool_:
      return value.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return json::dump(value);
    default:
      throw std::invalid_argument("query parameter '" + name + "' has no query form");
  }
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The first non-empty value of the query parameter `name` of `url`.
std::optional<std::string> first_query_value(std::string_view url, std::string_view name) {
  const auto mark = url.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(mark + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (utils::percent_decode(pair.substr(0, eq), true) != name) continue;
    std::string value = utils::percent_decode(pair.substr(eq + 1), true);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

constexpr std::int64_t kLargestLinkPage = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void unreadable_link() {
  throw GithubRequestError("GitHub sent a Link header that cannot be read", 502);
}

}  // namespace

std::string path_segment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") {
    throw host::BadRequestException("'" + std::string(text) + "' is not a valid owner, repository or login name");
  }
  return http::path_segment(text);
}

std::string encode_query(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (value.is_null()) continue;
    std::string text;
    if (value.is_array()) {
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) text += ',';
        first = false;
        text += scalar_text(name, item);
      }
    } else {
      text = scalar_text(name, value);
    }
    if (!out.empty()) out += '&';
    encode_into(out, name);
    out += '=';
    encode_into(out, text);
  }
  return out;
}

std::string build_url(const RestRequest& request) {
  std::string_view path = request.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return request.base_url + "/" + std::string(path);
}

json::Object parse_link_header(std::string_view link_header) {
  json::Object pages;
  if (trim(link_header).empty()) return pages;
  while (true) {
    const auto comma = link_header.find(',');
    const std::string_view entry = link_header.substr(0, comma);
    const auto semicolon = entry.find(';');
    if (semicolon == std::string_view::npos || entry.find(';', semicolon + 1) != std::string_view::npos) {
      unreadable_link();
    }
    std::string_view url = trim(entry.substr(0, semicolon));
    if (url.size() < 2) unreadable_link();
    url = url.substr(1, url.size() - 2);
    const std::string_view rel_part = trim(entry.substr(semicolon + 1));
    const auto eq = rel_part.find('=');
    if (eq == std::string_view::npos) unreadable_link();
    std::string_view rel = rel_part.substr(eq + 1);
    if (const auto next_eq = rel.find('='); next_eq != std::string_view::npos) rel = rel.substr(0, next_eq);
    if (rel.size() >= 2) rel = rel.substr(1, rel.size() - 2);
    const std::string relation(rel);

    if (auto page = first_query_value(url, "page")) {
      std::int64_t number = 0;
      try {
        std::size_t used = 0;
        number = std::stoll(*page, &used);
        // Page numbers are counted with: one past what GitHub's own page parameter takes
        // would overflow the totals computed from it.
        if (used != page->size() || number < 1 || number > kLargestLinkPage) unreadable_link();
      } catch (const std::logic_error&) {
        unreadable_link();
      }
      pages[relation] = number;
    } else if (auto after = first_query_value(url, "after")) {
      pages[relation] = *after;
    } else if (auto before = first_query_value(url, "before")) {
      pages[relation] = *before;
    }
    if (comma == std::string_view::npos) break;
    link_header.remove_prefix(comma + 1);
  }
  return pages;
}

GithubAPIResponse send_request_to_github(http::Client& http, const credentials::AuthenticationScheme& credential,
                                         const RestRequest& request) {
  const std::string url = build_url(request);
  http::Request out;
  out.method = request.method;
  out.headers.set("Accept", request.accept);
  out.headers.set("X-GitHub-Api-Version", request.api_version);
  for (const auto& [name, value] : credential.to_headers()) out.headers.set(name, value);
  const std::string query = encode_query(request.params);
  out.url = query.empty() ? url : url + "?" + query;
  if (request.body && !request.body->empty()) out.body = http::JsonBody{*request.body};
  out.connect_timeout = std::chrono::seconds(DEFAULT_REQUEST_TIMEOUT);
  out.timeout = std::chrono::seconds(DEFAULT_REQUEST_TIMEOUT);

  http::Response response;
  try {
    response = http.perform(out);
  } catch (const http::TimeoutError&) {
    throw GithubRequestError("Request to " + url + " timed out", 504);
  } catch (const http::TransportError& e) {
    throw GithubRequestError("Request to " + url + " failed: " + e.what(), 502);
  }
  if (!response.ok()) throw GithubApiError::from_response(url, std::move(response));

  GithubAPIResponse answer;
  answer.status_code = response.status;
  answer.body_bytes = response.body.size();
  if (auto link = response.header("Link")) answer.pages = parse_link_header(*link);
  if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) return answer;
  try {
    answer.data = json::parse(response.body);
  } catch (const json::ParseError&) {
    throw GithubRequestError("GitHub answered " + url + " with a body that is not JSON", 502);
  }
  return answer;
}

void follow_pages(http::Client& http, const credentials::AuthenticationScheme& credential, RestRequest request,
                  std::int64_t per_page, const std::function<std::size_t(const GithubAPIResponse&)>& take,
                  host::runtime::PageWalk walk) {
  request.params.emplace_back("per_page", per_page);
  request.params.emplace_back("page", 1);
  for (std::int64_t page = 1;; ++page) {
    walk.next_page_or_refuse("listing " + build_url(request));
    request.params.back().second = page;
    const GithubAPIResponse answer = send_request_to_github(http, credential, request);
    walk.add_bytes(answer.body_bytes);
    const std::size_t items = take(answer);
    walk.add_items(items);
    if (items < static_cast<std::size_t>(per_page) || !answer.pages.contains("next")) return;
  }
}

}  // namespace vesk::github
