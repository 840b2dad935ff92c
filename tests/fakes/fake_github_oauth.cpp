#include "fakes/fake_github_oauth.hpp"

#include "fakes/github_front_door.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace vesk::fakes {

struct FakeGithubOAuth::State {
  std::mutex mutex;
  std::string login = "octocat";
  std::string scope = "repo,project,read:user,read:org";
  bool deny = false;
  std::optional<json::Value> scripted_exchange;
  // code -> (login, scope, redirect_uri), redeemed once.
  struct Pending {
    std::string login;
    std::string scope;
    std::string redirect_uri;
  };
  std::map<std::string, Pending> codes;
  std::map<std::string, std::string> tokens;  // token -> login
  std::size_t counter = 0;
};

namespace {

Reply oauth_error(const std::string& error, const std::string& description) {
  return Reply::json(json::Object{{"error", error}, {"error_description", description}});
}

std::string with_query(const std::string& url, const std::string& query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace

FakeGithubOAuth::FakeGithubOAuth(FakeGithub& api) : state_(std::make_shared<State>()), api_(api) {
  auto state = state_;
  server_.on("GET", "/login/oauth/authorize", [state](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    const auto redirect_uri = r.query_param("redirect_uri").value_or("");
    const auto app_state = r.query_param("state").value_or("");
    if (r.query_param("client_id") != std::string(FakeGithub::kClientId) || redirect_uri.empty()) {
      return Reply::text("The client_id or redirect_uri is not valid for this application", 400);
    }
    if (state->deny) {
      state->deny = false;
      return Reply::redirect(with_query(redirect_uri, "error=access_denied&error_description=The+user+has+denied&state=" +
                                                          percent_encode(app_state)));
    }
    const std::string code = "code-" + std::to_string(++state->counter);
    state->codes[code] = {state->login, state->scope, redirect_uri};
    return Reply::redirect(with_query(redirect_uri, "code=" + code + "&state=" + percent_encode(app_state)));
  });
  server_.on("POST", "/login/oauth/access_token", [state, &api](const RecordedRequest& r) {
    // The exchange is a call of the program, not of the user's browser, and
    // GitHub asks every caller of its APIs for a User-Agent.
    if (auto refused = github_front_door()(r)) return *refused;
    std::lock_guard lock(state->mutex);
    // Credentials in the URL end up in logs: this fake, like a careful
    // provider, takes them only from the body.
    if (r.query_param("client_secret") || r.query_param("client_id")) {
      return Reply::json(json::Object{{"error", "invalid_request"}}, 400);
    }
    if (r.header("Accept") != "application/json") return Reply::text("access_token=&scope=", 200);
    const Pairs form = r.form();
    if (pair_value(form, "client_id") != std::string(FakeGithub::kClientId) ||
        pair_value(form, "client_secret") != std::string(FakeGithub::kClientSecret)) {
      return oauth_error("incorrect_client_credentials", "The client_id and/or client_secret passed are incorrect.");
    }
    if (state->scripted_exchange) {
      const json::Value answer = *state->scripted_exchange;
      state->scripted_exchange.reset();
      return Reply::json(answer);
    }
    const auto code = pair_value(form, "code").value_or("");
    const auto found = state->codes.find(code);
    if (found == state->codes.end()) {
      return oauth_error("bad_verification_code", "The code passed is incorrect or expired.");
    }
    const auto pending = found->second;
    state->codes.erase(found);
    if (pair_value(form, "redirect_uri") != pending.redirect_uri) {
      return oauth_error("redirect_uri_mismatch", "The redirect_uri MUST match the registered callback URL.");
    }
    const std::string token = "gho_granted_" + std::to_string(++state->counter);
    state->tokens[token] = pending.login;
    api.add_token(token, pending.login);
    return Reply::json(json::Object{{"access_token", token}, {"token_type", "bearer"}, {"scope", pending.scope}});
  });
  api.server().on("GET", "/user", [state, &api](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    const std::string auth = r.header("Authorization");
    const auto found = auth.starts_with("Bearer ") ? state->tokens.find(auth.substr(7)) : state->tokens.end();
    if (found == state->tokens.end() || api.is_revoked(found->first)) {
      return Reply::json(json::Object{{"message", "Bad credentials"}}, 401);
    }
    if (r.header("X-GitHub-Api-Version") != "2022-11-28") {
      return Reply::json(json::Object{{"message", "Unsupported API version"}}, 400);
    }
    return Reply::json(json::Object{{"login", found->second}, {"id", 1}, {"type", "User"}});
  });
}

FakeGithubOAuth::~FakeGithubOAuth() = default;

FakeServer& FakeGithubOAuth::server() { return server_; }

std::string FakeGithubOAuth::remap() const {
  return server_.remap_entry("github.com") + "," + api_.remap();
}

void FakeGithubOAuth::set_account(const std::string& login, std::string granted_scope) {
  std::lock_guard lock(state_->mutex);
  state_->login = login;
  state_->scope = std::move(granted_scope);
}

void FakeGithubOAuth::deny_next() {
  std::lock_guard lock(state_->mutex);
  state_->deny = true;
}

void FakeGithubOAuth::answer_next_exchange(json::Value answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripted_exchange = std::move(answer);
}

std::size_t FakeGithubOAuth::grants() const {
  std::lock_guard lock(state_->mutex);
  return state_->tokens.size();
}

}  // namespace vesk::fakes
