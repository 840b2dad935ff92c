#include "fakes/fake_github.hpp"

#include "fakes/github_front_door.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <mutex>
#include <thread>
#include <set>

namespace vesk::fakes {

json::Value github_issue(int number, std::string_view repo, std::string_view created, std::string_view updated) {
  return json::Object{{"id", number},
                      {"number", number},
                      {"title", "Issue " + std::to_string(number)},
                      {"user", json::Object{{"login", "ada"}}},
                      {"body", "b"},
                      {"state", "open"},
                      {"html_url", "https://github.com/octo/" + std::string(repo) + "/issues/" + std::to_string(number)},
                      {"labels", json::Array{}},
                      {"milestone", nullptr},
                      {"comments", 0},
                      {"assignee", nullptr},
                      {"assignees", json::Array{}},
                      {"created_at", created},
                      {"updated_at", updated}};
}
namespace {

Reply github_error(int status, const std::string& message) {
  json::Object body;
  body["message"] = message;
  body["documentation_url"] = "https://docs.github.com/rest";
  return Reply::json(body, status);
}

std::string base64_decode(std::string_view text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0;
  int bits = -8;
  for (char c : text) {
    if (c == '=') break;
    const auto pos = kAlphabet.find(c);
    if (pos == std::string::npos) return {};
    value = (value << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((value >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// A parameter GitHub reads as a number; anything else is refused as GitHub does.
std::optional<long> number_param(const RecordedRequest& r, std::string_view name, long fallback, bool& bad) {
  const auto v = r.query_param(name);
  if (!v) return fallback;
  try {
    std::size_t used = 0;
    const long n = std::stol(*v, &used);
    if (used != v->size()) throw std::invalid_argument("trailing");
    return n;
  } catch (const std::exception&) {
    bad = true;
    return std::nullopt;
  }
}

std::vector<std::string> names_after(std::string_view text, std::string_view marker) {
  std::vector<std::string> out;
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    std::size_t end = at + marker.size();
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    if (end > at + marker.size()) out.emplace_back(text.substr(at + marker.size(), end - at - marker.size()));
  }
  return out;
}

// GitHub's document validation of fragments: every spread defined, every
// definition used, no name defined twice. The first violation, or nothing.
std::optional<std::string> fragment_error(std::string_view document) {
  const auto defined = names_after(document, "fragment ");
  std::set<std::string> spreads;
  for (auto& name : names_after(document, "...")) {
    if (name != "on") spreads.insert(std::move(name));
  }
  std::set<std::string> seen;
  for (const auto& name : defined) {
    if (!seen.insert(name).second) return "There can be only one fragment named \"" + name + "\".";
  }
  for (const auto& name : spreads) {
    if (!seen.contains(name)) return "Fragment " + name + " was used, but not defined";
  }
  for (const auto& name : seen) {
    if (!spreads.contains(name)) return "Fragment " + name + " was defined, but not used";
  }
  return std::nullopt;
}

}  // namespace

struct FakeGithub::State {
  mutable std::mutex mutex;
  std::map<std::string, std::string> tokens;  // token -> login
  std::set<std::string> revoked;
  std::map<std::string, std::string> organizations;  // login -> node id
  std::set<std::string> users;
  std::map<std::string, std::vector<json::Object>> repositories;  // owner -> repos
  std::map<std::string, json::Array> lists;
  struct Statistic {
    json::Value value;
    int computing = 0;
  };
  std::map<std::string, Statistic> statistics;
  struct Failure {
    std::string method, path, message;
    int status = 500;
    int times = 0;
  };
  std::vector<Failure> failures;
  GraphqlHandler graphql;
  std::string base_url;
  std::chrono::milliseconds page_delay{0};

  std::optional<Reply> scripted_failure(const RecordedRequest& r) {
    for (auto& f : failures) {
      if (f.times > 0 && f.method == r.method && f.path == r.path) {
        --f.times;
        return github_error(f.status, f.message);
      }
    }
    return std::nullopt;
  }

  // What GitHub checks before it looks at the resource.
  std::optional<Reply> refuse(const RecordedRequest& r) {
    const std::string auth = r.header("Authorization");
    if (!auth.starts_with("Bearer ") || !tokens.contains(auth.substr(7)) || revoked.contains(auth.substr(7))) {
      return github_error(401, "Bad credentials");
    }
    if (r.has_header("X-GitHub-Api-Version") && r.header("X-GitHub-Api-Version") != "2022-11-28") {
      return github_error(400, "API version " + r.header("X-GitHub-Api-Version") + " is not supported.");
    }
    const std::string accept = r.header("Accept");
    if (!accept.empty() && !accept.starts_with("application/vnd.github") && accept != "application/json" &&
        accept != "*/*") {
      return github_error(415, "Unsupported 'Accept' header");
    }
    return scripted_failure(r);
  }

  Reply page_of(const RecordedRequest& r, const json::Array& items) {
    bool bad = false;
    const auto per_page = number_param(r, "per_page", 30, bad);
    const auto page = number_param(r, "page", 1, bad);
    if (bad) return github_error(400, "Invalid page parameters");
    if (*per_page > 100) return github_error(422, "per_page must be at most 100");
    const long size = std::max(1L, *per_page);
    const long current = std::max(1L, *page);
    const long total = static_cast<long>(items.size());
    const long last = std::max(1L, (total + size - 1) / size);
    json::Array out;
    for (long i = (current - 1) * size; i < std::min(total, current * size); ++i) out.push_back(items[i]);
    Reply reply = Reply::json(out);
    // GitHub links to the real host, keeping the other parameters.
    auto link = [&](long number, const char* rel) {
      std::string url = "https://api.github.com" + r.path + "?";
      for (const auto& [name, value] : r.query) {
        if (name == "page" || name == "per_page") continue;
        url += percent_encode(name) + "=" + percent_encode(value) + "&";
      }
      url += "per_page=" + std::to_string(size) + "&page=" + std::to_string(number);
      return "<" + url + ">; rel=\"" + rel + "\"";
    };
    std::vector<std::string> links;
    if (current > 1) links.push_back(link(std::min(current - 1, last), "prev"));
    if (current < last) links.push_back(link(current + 1, "next"));
    // GitHub names the last page from beyond the end too.
    if (current != last) links.push_back(link(last, "last"));
    if (current > 1) links.push_back(link(1, "first"));
    if (!links.empty()) {
      std::string header;
      for (const auto& l : links) header += (header.empty() ? "" : ", ") + l;
      reply.with_header("Link", header);
    }
    return reply;
  }

  json::Object repository(const std::string& owner, const std::string& name) const {
    json::Object repo;
    repo["id"] = static_cast<std::int64_t>(std::hash<std::string>{}(owner + "/" + name) % 1000000);
    repo["name"] = name;
    repo["full_name"] = owner + "/" + name;
    json::Object owner_object;
    owner_object["login"] = owner;
    owner_object["type"] = organizations.contains(owner) ? "Organization" : "User";
    repo["owner"] = owner_object;
    repo["private"] = false;
    return repo;
  }
};

FakeGithub::FakeGithub() : state_(std::make_shared<State>()) {
  auto state = state_;
  state->base_url = server_.base_url();
  server_.add_gate(github_front_door());

  // Repositories of one account: an organisation's listing under /orgs, a
  // user's under /users; each answers 404 for the other kind, as GitHub does.
  server_.on_regex("GET", "/(orgs|users)/([^/]+)/repos", [state](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    if (auto refused = state->refuse(r)) return *refused;
    const std::string& kind = r.matches[1];
    const std::string& owner = r.matches[2];
    const bool known = kind == "orgs" ? state->organizations.contains(owner) : state->users.contains(owner);
    if (!known) return github_error(404, "Not Found");
    json::Array items;
    for (const auto& repo : state->repositories[owner]) items.push_back(repo);
    return state->page_of(r, items);
  });
  server_.on_regex("GET", "/repos/([^/]+)/([^/]+)", [state](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    if (auto refused = state->refuse(r)) return *refused;
    for (const auto& repo : state->repositories[r.matches[1]]) {
      if (repo.at("name").as_string() == r.matches[2]) return Reply::json(repo);
    }
    return github_error(404, "Not Found");
  });
  server_.on_regex("GET", "/(orgs|users)/([^/]+)", [state](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    if (auto refused = state->refuse(r)) return *refused;
    const bool org = r.matches[1] == "orgs";
    const std::string& login = r.matches[2];
    if (org ? !state->organizations.contains(login) : !state->users.contains(login)) {
      return github_error(404, "Not Found");
    }
    json::Object account;
    account["login"] = login;
    account["type"] = org ? "Organization" : "User";
    return Reply::json(account);
  });
  server_.on("POST", "/graphql", [state](const RecordedRequest& r) {
    std::unique_lock lock(state->mutex);
    if (!r.header("Authorization").starts_with("Bearer ") || !state->tokens.contains(r.header("Authorization").substr(7))) {
      return github_error(401, "This endpoint requires you to be authenticated.");
    }
    if (auto failed = state->scripted_failure(r)) return *failed;
    json::Value body;
    try {
      body = r.json();
    } catch (const std::exception&) {
      return github_error(400, "Problems parsing JSON");
    }
    const auto* fields = body.if_object();
    const auto* query = fields ? fields->if_contains("query") : nullptr;
    const auto* variables = fields ? fields->if_contains("variables") : nullptr;
    if (query == nullptr || !query->is_string()) return github_error(400, "A query attribute must be specified");
    if (variables != nullptr && !variables->is_object() && !variables->is_null()) {
      return github_error(400, "Variables are invalid JSON.");
    }
    const json::Object vars = variables && variables->is_object() ? variables->get_object() : json::Object{};
    if (auto invalid = fragment_error(query->get_string())) {
      json::Object error;
      error["message"] = *invalid;
      return Reply::json(json::Object{{"errors", json::Array{error}}});
    }
    if (state->graphql) {
      auto handler = state->graphql;
      lock.unlock();
      return Reply::json(handler(std::string(query->get_string()), vars, r));
    }
    const std::string text(query->get_string());
    if (text.find("organization(login: $login)") != std::string::npos) {
      const auto* login = vars.if_contains("login");
      if (login == nullptr || !login->is_string()) {
        json::Object error;
        error["message"] = "Variable $login of type String! was provided invalid value";
        return Reply::json(json::Object{{"errors", json::Array{error}}});
      }
      const std::string name(login->get_string());
      if (!state->organizations.contains(name)) {
        json::Object error;
        error["type"] = "NOT_FOUND";
        error["path"] = json::Array{"organization"};
        error["message"] = "Could not resolve to an Organization with the login of '" + name + "'.";
        return Reply::json(json::Object{{"data", json::Object{{"organization", nullptr}}}, {"errors", json::Array{error}}});
      }
      // Without the switch GitHub still answers its legacy id format.
      const std::string id = r.header("X-Github-Next-Global-ID") == "1" ? state->organizations[name]
                                                                         : "MDEyOk9yZ2FuaXphdGlvbj" + name;
      return Reply::json(json::Object{{"data", json::Object{{"organization", json::Object{{"id", id}}}}}});
    }
    json::Object error;
    error["message"] = "The fake GitHub has no answer scripted for this query";
    return Reply::json(json::Object{{"errors", json::Array{error}}});
  });
  server_.on_regex("DELETE", "/applications/([^/]+)/grant", [state](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    if (auto failed = state->scripted_failure(r)) return *failed;
    const std::string auth = r.header("Authorization");
    const std::string expected = std::string(kClientId) + ":" + std::string(kClientSecret);
    if (!auth.starts_with("Basic ") || base64_decode(auth.substr(6)) != expected || r.matches[1] != kClientId) {
      return github_error(401, "Requires authentication");
    }
    json::Value body;
    try {
      body = r.json();
    } catch (const std::exception&) {
      return github_error(400, "Problems parsing JSON");
    }
    const auto* token = body.is_object() ? body.get_object().if_contains("access_token") : nullptr;
    if (token == nullptr || !token->is_string()) return github_error(422, "Invalid request.");
    const std::string t(token->get_string());
    if (!state->tokens.contains(t) || state->revoked.contains(t)) return github_error(404, "Not Found");
    state->revoked.insert(t);
    Reply reply;
    reply.status = 204;
    return reply;
  });
}

FakeGithub::~FakeGithub() = default;

FakeServer& FakeGithub::server() { return server_; }

std::string FakeGithub::remap() const { return server_.remap_entry("api.github.com"); }

void FakeGithub::add_token(const std::string& token, const std::string& login) {
  std::lock_guard lock(state_->mutex);
  state_->tokens[token] = login;
}

bool FakeGithub::is_revoked(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  return state_->revoked.contains(token);
}

void FakeGithub::add_organization(const std::string& login, const std::string& node_id) {
  std::lock_guard lock(state_->mutex);
  state_->organizations[login] = node_id;
}

void FakeGithub::add_user(const std::string& login) {
  std::lock_guard lock(state_->mutex);
  state_->users.insert(login);
}

void FakeGithub::add_repository(const std::string& owner, const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->repositories[owner].push_back(state_->repository(owner, name));
}

void FakeGithub::seed_list(const std::string& path, json::Array items) {
  {
    std::lock_guard lock(state_->mutex);
    state_->lists[path] = std::move(items);
  }
  auto state = state_;
  server_.on("GET", path, [state, path](const RecordedRequest& r) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(state->mutex);
      delay = state->page_delay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(state->mutex);
    if (auto refused = state->refuse(r)) return *refused;
    return state->page_of(r, state->lists[path]);
  });
}

void FakeGithub::set_page_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->page_delay = delay;
}

void FakeGithub::hold_pages() {
  server_.hold([state = state_](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    return r.method == "GET" && state->lists.contains(r.path);
  });
}

void FakeGithub::seed_cursor_list(const std::string& path, json::Array items) {
  {
    std::lock_guard lock(state_->mutex);
    state_->lists[path] = std::move(items);
  }
  auto state = state_;
  server_.on("GET", path, [state, path](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    if (auto refused = state->refuse(r)) return *refused;
    bool bad = false;
    const auto per_page = number_param(r, "per_page", 30, bad);
    if (bad || *per_page < 1 || *per_page > 100) return github_error(422, "per_page must be between 1 and 100");
    const auto& items = state->lists[path];
    // A cursor is the position it stands for, written so that it needs encoding.
    long start = 0;
    if (const auto after = r.query_param("after")) {
      if (!after->starts_with("cur+")) return github_error(422, "Invalid cursor");
      start = std::stol(after->substr(4));
    }
    const long end = std::min(static_cast<long>(items.size()), start + *per_page);
    json::Array out;
    for (long i = start; i < end; ++i) out.push_back(items[i]);
    Reply reply = Reply::json(out);
    if (end < static_cast<long>(items.size())) {
      reply.with_header("Link", "<https://api.github.com" + r.path + "?per_page=" + std::to_string(*per_page) +
                                    "&after=" + percent_encode("cur+" + std::to_string(end)) + ">; rel=\"next\"");
    }
    return reply;
  });
}

void FakeGithub::seed_search(const std::string& path, json::Array items) {
  {
    std::lock_guard lock(state_->mutex);
    state_->lists[path] = std::move(items);
  }
  auto state = state_;
  server_.on("GET", path, [state, path](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    if (auto refused = state->refuse(r)) return *refused;
    if (!r.query_param("q")) return github_error(422, "Validation Failed");
    const auto& items = state->lists[path];
    Reply page = state->page_of(r, items);
    if (page.status != 200) return page;
    json::Object body;
    body["total_count"] = static_cast<std::int64_t>(items.size());
    body["incomplete_results"] = false;
    body["items"] = json::parse(page.body);
    Reply reply = Reply::json(body);
    reply.headers = page.headers;
    return reply;
  });
}

void FakeGithub::seed_object(const std::string& method, const std::string& path, json::Value value, int status) {
  auto state = state_;
  server_.on(method, path, [state, value = std::move(value), status](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    if (auto refused = state->refuse(r)) return *refused;
    if (status == 204) {
      Reply empty;
      empty.status = 204;
      return empty;
    }
    return Reply::json(value, status);
  });
}

void FakeGithub::seed_statistic(const std::string& path, json::Value value, int computing) {
  {
    std::lock_guard lock(state_->mutex);
    state_->statistics[path] = {std::move(value), computing};
  }
  auto state = state_;
  server_.on("GET", path, [state, path](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    if (auto refused = state->refuse(r)) return *refused;
    auto& statistic = state->statistics[path];
    if (statistic.computing > 0) {
      --statistic.computing;
      return Reply::json(json::Object{}, 202);
    }
    return Reply::json(statistic.value);
  });
}

void FakeGithub::fail_next(const std::string& method, const std::string& path, int status, std::string message,
                           int times) {
  std::lock_guard lock(state_->mutex);
  state_->failures.push_back({method, path, std::move(message), status, times});
}

void FakeGithub::on_graphql(GraphqlHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->graphql = std::move(handler);
}

std::vector<RecordedRequest> FakeGithub::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vesk::fakes
