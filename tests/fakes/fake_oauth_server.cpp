#include "fakes/fake_oauth_server.hpp"

#include <optional>
#include <utility>

namespace vesk::fakes {
namespace {

Reply oauth_error(std::string_view error, int status = 400) {
  return Reply::json(json::Object{{"error", error}}, status);
}

}  // namespace

FakeOAuthServer::FakeOAuthServer(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
  server_.on("GET", "/authorize", [this](const RecordedRequest& request) { return authorize(request); });
  server_.on("POST", "/token", [this](const RecordedRequest& request) { return token(request); });
  server_.on("GET", "/user", [this](const RecordedRequest& request) { return user(request); });
}

void FakeOAuthServer::set_account(std::string login) {
  std::lock_guard lock(mutex_);
  account_ = std::move(login);
}

void FakeOAuthServer::deny_next(std::string error) {
  std::lock_guard lock(mutex_);
  denial_ = std::move(error);
}

std::size_t FakeOAuthServer::tokens_issued() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

Reply FakeOAuthServer::authorize(const RecordedRequest& request) {
  const auto client_id = request.query_param("client_id");
  const auto redirect_uri = request.query_param("redirect_uri");
  const auto state = request.query_param("state");
  if (client_id != client_id_ || !redirect_uri || request.query_param("response_type") != "code") {
    return oauth_error("invalid_request");
  }
  std::lock_guard lock(mutex_);
  const char separator = redirect_uri->find('?') == std::string::npos ? '?' : '&';
  std::string location = *redirect_uri + separator;
  if (!denial_.empty()) {
    location += "error=" + percent_encode(denial_);
    denial_.clear();
  } else {
    const std::string code = "code-" + std::to_string(++counter_);
    codes_[code] = Grant{account_, *redirect_uri};
    location += "code=" + code;
  }
  if (state) location += "&state=" + percent_encode(*state);
  return Reply::redirect(std::move(location));
}

Reply FakeOAuthServer::token(const RecordedRequest& request) {
  const Pairs form = request.form();
  if (pair_value(form, "client_id") != client_id_ || pair_value(form, "client_secret") != client_secret_) {
    return oauth_error("invalid_client", 401);
  }
  if (pair_value(form, "grant_type") != "authorization_code") return oauth_error("unsupported_grant_type");
  const auto code = pair_value(form, "code");
  std::lock_guard lock(mutex_);
  const auto grant = code ? codes_.find(*code) : codes_.end();
  if (grant == codes_.end() || pair_value(form, "redirect_uri") != grant->second.redirect_uri) {
    return oauth_error("invalid_grant");
  }
  const std::string access_token = "token-" + std::to_string(++counter_);
  tokens_[access_token] = grant->second.login;
  codes_.erase(grant);
  ++issued_;
  return Reply::json(json::Object{{"access_token", access_token}, {"token_type", "bearer"}, {"scope", "read"}});
}

Reply FakeOAuthServer::user(const RecordedRequest& request) {
  const std::string authorization = request.header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  std::lock_guard lock(mutex_);
  const auto found = authorization.starts_with(kPrefix) ? tokens_.find(authorization.substr(kPrefix.size()))
                                                         : tokens_.end();
  if (found == tokens_.end()) return oauth_error("invalid_token", 401);
  return Reply::json(json::Object{{"login", found->second}});
}

}  // namespace vesk::fakes
