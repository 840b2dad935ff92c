#include "fakes/fake_aci.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

namespace vesk::fakes {
namespace {

Reply failure(std::string_view message, int status) { return Reply::json(json::Object{{"message", message}}, status); }

std::string text_of(const json::Object& object, std::string_view key) {
  const json::Value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace

FakeAci::FakeAci(std::string api_key) : api_key_(std::move(api_key)) {
  auto bind = [this](Reply (FakeAci::*member)(const RecordedRequest&)) {
    return guarded([this, member](const RecordedRequest& request) { return (this->*member)(request); });
  };
  server_.on("GET", "/v1/app-configurations", bind(&FakeAci::app_configurations));
  server_.on_regex("GET", "/v1/apps/([^/]+)", bind(&FakeAci::app));
  server_.on("GET", "/v1/functions/search", bind(&FakeAci::search));
  server_.on_regex("POST", "/v1/functions/([^/]+)/execute", bind(&FakeAci::execute));
  server_.on("GET", "/v1/linked-accounts", bind(&FakeAci::list_accounts));
  server_.on_regex("GET", "/v1/linked-accounts/([^/]+)", bind(&FakeAci::get_account));
  server_.on_regex("DELETE", "/v1/linked-accounts/([^/]+)", bind(&FakeAci::delete_account));
  // After the patterns above, so these win for their exact paths.
  server_.on("POST", "/v1/linked-accounts/no-auth", bind(&FakeAci::link_no_auth));
  server_.on("GET", "/v1/linked-accounts/oauth2", bind(&FakeAci::link_oauth2));
  server_.on_regex("GET", "/authorize/([^/]+)", [this](const RecordedRequest& request) { return authorize(request); });
}

Handler FakeAci::guarded(Handler handler) {
  return [this, handler = std::move(handler)](const RecordedRequest& request) {
    {
      std::lock_guard lock(mutex_);
      if (down_) return failure("Service Unavailable", 503);
    }
    if (request.header("X-API-KEY") != api_key_) return failure("Invalid API key", 401);
    return handler(request);
  };
}

void FakeAci::add_app(App app) {
  std::lock_guard lock(mutex_);
  apps_.push_back(std::move(app));
}

void FakeAci::add_function(const std::string& app_name, json::Object function) {
  std::lock_guard lock(mutex_);
  functions_.emplace_back(app_name, std::move(function));
}

void FakeAci::set_execution_answer(const std::string& function_name, json::Value answer) {
  std::lock_guard lock(mutex_);
  execution_answers_[function_name] = std::move(answer);
}

std::string FakeAci::add_linked_account(const std::string& app_name, const std::string& owner_id,
                                        const std::optional<std::string>& access_token) {
  std::lock_guard lock(mutex_);
  return add_account_locked(app_name, owner_id, access_token ? "oauth2" : "no_auth", access_token);
}

std::string FakeAci::add_account_locked(const std::string& app_name, const std::string& owner_id, std::string scheme,
                                        const std::optional<std::string>& access_token) {
  const std::string id = "la-" + std::to_string(++counter_);
  json::Object credentials;
  if (access_token) credentials["access_token"] = *access_token;
  accounts_.push_back(json::Object{{"id", id},
                                   {"app_name", app_name},
                                   {"linked_account_owner_id", owner_id},
                                   {"security_scheme", std::move(scheme)},
                                   {"security_credentials", std::move(credentials)},
                                   {"enabled", true}});
  return id;
}

void FakeAci::remove_linked_account(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(accounts_, [&](const json::Object& account) { return text_of(account, "id") == id; });
}

std::vector<json::Object> FakeAci::linked_accounts() const {
  std::lock_guard lock(mutex_);
  return accounts_;
}

void FakeAci::set_next_access_token(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  next_token_ = std::move(token);
  next_token_set_ = true;
}

void FakeAci::set_execution_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  execution_delay_ = delay;
}

void FakeAci::set_down(bool down) {
  std::lock_guard lock(mutex_);
  down_ = down;
}

void FakeAci::hold_no_auth_links(bool hold) {
  std::lock_guard lock(mutex_);
  hold_no_auth_links_ = hold;
}

void FakeAci::set_no_auth_link_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  no_auth_link_delay_ = delay;
}

void FakeAci::set_no_auth_link_answers_lost(bool lost) { set_no_auth_link_status_after_making(lost ? 504 : 0); }

void FakeAci::set_no_auth_link_status_after_making(int status) {
  std::lock_guard lock(mutex_);
  no_auth_link_status_after_making_ = status;
}

void FakeAci::set_no_auth_link_answers_cut(bool cut) {
  std::lock_guard lock(mutex_);
  no_auth_link_answers_cut_ = cut;
}

void FakeAci::set_deletions_failing(bool failing) {
  std::lock_guard lock(mutex_);
  deletions_failing_ = failing;
}

const FakeAci::App* FakeAci::find_app(std::string_view name) const {
  for (const auto& app : apps_) {
    if (app.name == name) return &app;
  }
  return nullptr;
}

Reply FakeAci::app_configurations(const RecordedRequest&) {
  std::lock_guard lock(mutex_);
  json::Array out;
  for (const auto& app : apps_) {
    if (app.configured) out.emplace_back(json::Object{{"app_name", app.name}, {"enabled", true}});
  }
  return Reply::json(out);
}

Reply FakeAci::app(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  const App* app = find_app(request.matches.at(1));
  if (app == nullptr) return failure("App not found", 404);
  json::Array schemes;
  for (const auto& scheme : app->security_schemes) schemes.emplace_back(scheme);
  json::Object out{{"name", app->name}, {"security_schemes", std::move(schemes)}};
  out["description"] = app->description ? json::Value(*app->description) : json::Value(nullptr);
  out["logo"] = app->logo ? json::Value(*app->logo) : json::Value(nullptr);
  return Reply::json(out);
}

Reply FakeAci::search(const RecordedRequest& request) {
  if (request.query_param("format") != "anthropic") return failure("unsupported format", 400);
  std::vector<std::string> wanted;
  for (const auto& [key, value] : request.query) {
    if (key == "app_names") wanted.push_back(value);
  }
  std::lock_guard lock(mutex_);
  json::Array out;
  for (const auto& [app, function] : functions_) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), app) == wanted.end()) continue;
    out.emplace_back(function);
  }
  return Reply::json(out);
}

Reply FakeAci::execute(const RecordedRequest& request) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = execution_delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  const std::string name = request.matches.at(1);
  json::Object body;
  try {
    body = request.json().as_object();
  } catch (const std::exception&) {
    return failure("body is not a JSON object", 422);
  }
  const std::string owner = text_of(body, "linked_account_owner_id");
  std::lock_guard lock(mutex_);
  std::string app_name;
  for (const auto& [app, function] : functions_) {
    if (text_of(function, "name") == name) app_name = app;
  }
  if (app_name.empty()) return failure("Function not found", 404);
  bool linked = false;
  for (const auto& account : accounts_) {
    linked = linked || (text_of(account, "app_name") == app_name && text_of(account, "linked_account_owner_id") == owner);
  }
  if (!linked) return failure("Linked account not found", 404);
  if (const auto answer = execution_answers_.find(name); answer != execution_answers_.end()) {
    return Reply::json(answer->second);
  }
  json::Value input = body.contains("function_input") ? body.at("function_input") : json::Value(nullptr);
  return Reply::json(json::Object{
      {"success", true}, {"data", json::Object{{"function", name}, {"input", std::move(input)}}}, {"error", nullptr}});
}

Reply FakeAci::list_accounts(const RecordedRequest& request) {
  const auto owner = request.query_param("linked_account_owner_id");
  const auto app_name = request.query_param("app_name");
  std::lock_guard lock(mutex_);
  json::Array out;
  for (const auto& account : accounts_) {
    if (owner && text_of(account, "linked_account_owner_id") != *owner) continue;
    if (app_name && text_of(account, "app_name") != *app_name) continue;
    out.emplace_back(account);
  }
  return Reply::json(out);
}

Reply FakeAci::get_account(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  for (const auto& account : accounts_) {
    if (text_of(account, "id") == request.matches.at(1)) return Reply::json(account);
  }
  return failure("Linked account not found", 404);
}

Reply FakeAci::delete_account(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (deletions_failing_) return failure("Internal Server Error", 500);
  const auto removed = std::erase_if(
      accounts_, [&](const json::Object& account) { return text_of(account, "id") == request.matches.at(1); });
  if (removed == 0) return failure("Linked account not found", 404);
  return Reply::json(json::Object{});
}

Reply FakeAci::link_no_auth(const RecordedRequest& request) {
  json::Object body;
  try {
    body = request.json().as_object();
  } catch (const std::exception&) {
    return failure("body is not a JSON object", 422);
  }
  const std::string app_name = text_of(body, "app_name");
  const std::string owner = text_of(body, "linked_account_owner_id");
  bool hold = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    hold = hold_no_auth_links_;
    delay = no_auth_link_delay_;
  }
  if (hold) (void)server_.block_until_released();
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mutex_);
  const App* app = find_app(app_name);
  if (app == nullptr) return failure("App not found", 404);
  if (std::find(app->security_schemes.begin(), app->security_schemes.end(), "no_auth") == app->security_schemes.end()) {
    return failure("The app needs authentication", 400);
  }
  (void)add_account_locked(app_name, owner, "no_auth", std::nullopt);
  if (no_auth_link_answers_cut_) return Reply::cut_short(Reply::json(accounts_.back()));
  if (no_auth_link_status_after_making_ == 504) return Reply::text("Gateway Timeout", 504);
  if (no_auth_link_status_after_making_ != 0) return failure("Internal Server Error", no_auth_link_status_after_making_);
  return Reply::json(accounts_.back());
}

Reply FakeAci::link_oauth2(const RecordedRequest& request) {
  const auto app_name = request.query_param("app_name");
  const auto owner = request.query_param("linked_account_owner_id");
  const auto after = request.query_param("after_oauth2_link_redirect_url");
  if (!app_name || !owner || !after) return failure("missing parameters", 422);
  std::lock_guard lock(mutex_);
  if (find_app(*app_name) == nullptr) return failure("App not found", 404);
  const std::string link = "link-" + std::to_string(++counter_);
  links_[link] = Link{*app_name, *owner, *after};
  return Reply::json(json::Object{{"url", std::string("https://") + kHost + "/authorize/" + link}});
}

Reply FakeAci::authorize(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  const auto found = links_.find(request.matches.at(1));
  if (found == links_.end()) return failure("Unknown link", 404);
  const Link link = found->second;
  links_.erase(found);
  std::optional<std::string> token = "aci-token-" + std::to_string(counter_ + 1);
  if (next_token_set_) {
    token = next_token_;
    next_token_set_ = false;
  }
  (void)add_account_locked(link.app_name, link.owner_id, "oauth2", token);
  return Reply::redirect(link.after_url, 302);
}

}  // namespace vesk::fakes
