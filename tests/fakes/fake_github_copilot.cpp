#include "fakes/fake_github_copilot.hpp"

#include "fakes/github_front_door.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace vesk::fakes {
namespace {

constexpr std::int64_t kMaxPerPage = 100;

Reply github_error(std::string_view message, int status) {
  return Reply::json(json::Object{{"message", message},
                                  {"documentation_url", "https://docs.github.com/rest"},
                                  {"status", std::to_string(status)}},
                     status);
}

// A path segment as a server reads it: %XX is a byte, "+" stays "+".
std::string decode_segment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The raw segments of the target's path; the leading "/" gives an empty first one.
std::vector<std::string_view> raw_segments(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string_view> out;
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
  }
  return out;
}

// A query integer as GitHub reads it: absent gives the default, a
// non-number is refused.
std::optional<std::int64_t> query_integer(const RecordedRequest& request, std::string_view name,
                                          std::int64_t fallback) {
  const auto text = request.query_param(name);
  if (!text) return fallback;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

FakeGithubCopilot::FakeGithubCopilot(std::string token) : token_(std::move(token)) {
  server_.add_gate(github_front_door());
  server_.on_regex("*", "/orgs/.*", [this](const RecordedRequest& request) { return handle(request); });
}

void FakeGithubCopilot::add_organization(const std::string& name, std::vector<std::string> members) {
  std::lock_guard lock(mutex_);
  organizations_[name] = Organization{std::move(members), {}};
}

std::vector<std::string> FakeGithubCopilot::seats(const std::string& organization) const {
  std::lock_guard lock(mutex_);
  const auto found = organizations_.find(organization);
  return found == organizations_.end() ? std::vector<std::string>{} : found->second.seated;
}

Reply FakeGithubCopilot::handle(const RecordedRequest& request) {
  if (request.header("Authorization") != "Bearer " + token_) return github_error("Bad credentials", 401);
  if (request.has_header("X-GitHub-Api-Version") && request.header("X-GitHub-Api-Version") != kApiVersion) {
    return github_error("API version not supported", 400);
  }
  const std::string accept = request.header("Accept");
  if (!accept.empty() && !accept.starts_with("application/vnd.github") && accept != "application/json" &&
      accept != "*/*") {
    return github_error("Unsupported 'Accept' header", 415);
  }
  // /orgs/{org}/copilot/billing/{selected_users|seats}, judged on the path as sent.
  const auto segments = raw_segments(request.target);
  if (segments.size() != 6 || segments[3] != "copilot" || segments[4] != "billing") {
    return github_error("Not Found", 404);
  }
  std::lock_guard lock(mutex_);
  const auto found = organizations_.find(decode_segment(segments[2]));
  if (found == organizations_.end()) return github_error("Not Found", 404);
  if (segments[5] == "selected_users" && (request.method == "POST" || request.method == "DELETE")) {
    return change_seats(found->second, request, request.method == "POST");
  }
  if (segments[5] == "seats" && request.method == "GET") return list_seats(found->second, request);
  return github_error("Not Found", 404);
}

Reply FakeGithubCopilot::change_seats(Organization& organization, const RecordedRequest& request, bool add) {
  json::Value body;
  try {
    body = request.json();
  } catch (const json::ParseError&) {
    return github_error("Problems parsing JSON", 400);
  }
  const json::Value* names = body.is_object() ? body.get_object().if_contains("selected_usernames") : nullptr;
  if (names == nullptr || !names->is_array()) {
    return github_error("Invalid request.\n\n\"selected_usernames\" wasn't supplied.", 422);
  }
  std::vector<std::string> logins;
  for (const auto& name : names->get_array()) {
    if (!name.is_string()) return github_error("Invalid request.\n\nselected_usernames must be strings.", 422);
    const std::string login(name.get_string());
    if (std::find(organization.members.begin(), organization.members.end(), login) == organization.members.end()) {
      return github_error("User " + login + " is not a member of the organization", 422);
    }
    logins.push_back(login);
  }
  std::int64_t changed = 0;
  for (const auto& login : logins) {
    const auto seat = std::find(organization.seated.begin(), organization.seated.end(), login);
    if (add && seat == organization.seated.end()) {
      organization.seated.push_back(login);
      ++changed;
    } else if (!add && seat != organization.seated.end()) {
      organization.seated.erase(seat);
      ++changed;
    }
  }
  if (add) return Reply::json(json::Object{{"seats_created", changed}}, 201);
  return Reply::json(json::Object{{"seats_cancelled", changed}});
}

Reply FakeGithubCopilot::list_seats(const Organization& organization, const RecordedRequest& request) {
  const auto page = query_integer(request, "page", 1);
  const auto per_page = query_integer(request, "per_page", 30);
  if (!page || !per_page) return github_error("Invalid request.\n\npage and per_page must be integers.", 422);
  // GitHub reads a page below 1 as the first and caps the page size.
  const std::int64_t number = std::max<std::int64_t>(*page, 1);
  const std::int64_t size = std::clamp<std::int64_t>(*per_page, 1, kMaxPerPage);
  const auto total = static_cast<std::int64_t>(organization.seated.size());
  json::Array seats;
  for (std::int64_t i = (number - 1) * size; i < total && i < number * size; ++i) {
    seats.emplace_back(json::Object{
        {"created_at", "2024-01-01T00:00:00Z"},
        {"pending_cancellation_date", nullptr},
        {"assignee", json::Object{{"login", organization.seated[static_cast<std::size_t>(i)]}, {"type", "User"}}}});
  }
  return Reply::json(json::Object{{"total_seats", total}, {"seats", std::move(seats)}});
}

}  // namespace vesk::fakes
