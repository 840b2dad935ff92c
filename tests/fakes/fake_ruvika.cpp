#include "fakes/fake_ruvika.hpp"

#include "host/crypto/base64.hpp"

#include <utility>

namespace vesk::fakes {
namespace {

Reply refusal(std::string_view message, int status) {
  return Reply::json(json::Object{{"message", message}, {"statusCode", status}}, status);
}

bool form_has_only(const Pairs& form, std::initializer_list<std::string_view> names) {
  if (form.size() != names.size()) return false;
  std::size_t i = 0;
  for (const auto name : names) {
    if (form[i++].first != name) return false;
  }
  return true;
}

}  // namespace

FakeRuvika::FakeRuvika(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
  user_ = json::Object{{"id", "u-1"},
                       {"email", "ada@example.com"},
                       {"username", "ada"},
                       {"employee", json::Object{{"id", "e-1"}, {"name", "Ada Lovelace"}, {"grade", 7}}},
                       {"roles", json::Array{json::Object{{"id", "r-1"}, {"name", "admin"}, {"active", true}}}},
                       {"locale", "en"}};
  server_.on("GET", "/oauth/authorize", [this](const RecordedRequest& request) { return authorize(request); });
  server_.on("POST", "/oauth/token", [this](const RecordedRequest& request) { return token(request); });
  server_.on("GET", "/v1/users/me", [this](const RecordedRequest& request) { return users_me(request); });
}

void FakeRuvika::set_account(std::string tenant, json::Object user) {
  std::lock_guard lock(mutex_);
  tenant_ = std::move(tenant);
  user_ = std::move(user);
}

void FakeRuvika::omit_tenant_next() {
  std::lock_guard lock(mutex_);
  omit_tenant_ = true;
}

void FakeRuvika::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  for (auto& [token, session] : access_tokens_) session.expired = true;
}

void FakeRuvika::expire_refresh_tokens(bool expired) {
  std::lock_guard lock(mutex_);
  refresh_expired_ = expired;
}

void FakeRuvika::answer_next_refresh(Reply reply) {
  std::lock_guard lock(mutex_);
  next_refresh_ = std::move(reply);
}

void FakeRuvika::change_next_refresh(std::function<void(json::Object&)> change) {
  std::lock_guard lock(mutex_);
  change_next_refresh_ = std::move(change);
}

void FakeRuvika::hold_refreshes(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

std::size_t FakeRuvika::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

std::size_t FakeRuvika::refused_refreshes() const {
  std::lock_guard lock(mutex_);
  return refused_refreshes_;
}

std::size_t FakeRuvika::user_lookups() const {
  std::lock_guard lock(mutex_);
  return user_lookups_;
}

Reply FakeRuvika::authorize(const RecordedRequest& request) {
  const auto redirect_uri = request.query_param("redirect_uri");
  if (request.query_param("response_type") != "code" || request.query_param("client_id") != client_id_ ||
      request.query_param("scope") != "all" || !redirect_uri || !request.query_param("state")) {
    return refusal("invalid authorization request", 400);
  }
  std::lock_guard lock(mutex_);
  const std::string code = "code-" + std::to_string(++counter_);
  codes_[code] = Grant{tenant_, user_, *redirect_uri};
  std::string location = *redirect_uri + (redirect_uri->find('?') == std::string::npos ? "?" : "&") +
                         "code=" + code + "&state=" + percent_encode(*request.query_param("state"));
  if (!omit_tenant_) location += "&tenant=" + percent_encode(tenant_);
  omit_tenant_ = false;
  return Reply::redirect(std::move(location));
}

Reply FakeRuvika::issue(const std::string& tenant, const json::Object& user) {
  const std::string n = std::to_string(++counter_);
  const std::string access = "rv-access-" + n;
  const std::string refresh = "rv-refresh-" + n;
  access_tokens_[access] = Session{tenant, user, false};
  refresh_tokens_[refresh] = Session{tenant, user, false};
  return Reply::json(json::Object{{"access_token", access},
                                  {"refresh_token", refresh},
                                  {"token_type", "Bearer"},
                                  {"expires_in", 3600},
                                  {"scope", "all,users:read"}});
}

Reply FakeRuvika::token(const RecordedRequest& request) {
  const std::string expected_basic =
      "Basic " + host::crypto::base64_encode(client_id_ + ":" + client_secret_);
  if (request.header("Authorization") != expected_basic) return refusal("invalid client", 401);
  if (request.header("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
    return refusal("unsupported content type", 415);
  }
  const Pairs form = request.form();
  if (pair_value(form, "client_id") || pair_value(form, "client_secret")) {
    return refusal("client credentials belong in the Authorization header", 400);
  }
  const std::string tenant = request.header("Tenant");
  const auto grant_type = pair_value(form, "grant_type");
  if (grant_type == "authorization_code") {
    if (!form_has_only(form, {"grant_type", "code", "redirect_uri"})) return refusal("invalid form", 400);
    std::lock_guard lock(mutex_);
    const auto grant = codes_.find(pair_value(form, "code").value_or(""));
    if (grant == codes_.end() || grant->second.redirect_uri != pair_value(form, "redirect_uri") ||
        grant->second.tenant != tenant) {
      return refusal("invalid grant", 400);
    }
    const Grant used = grant->second;
    codes_.erase(grant);
    return issue(used.tenant, used.user);
  }
  if (grant_type != "refresh_token" || !form_has_only(form, {"grant_type", "refresh_token"})) {
    return refusal("invalid form", 400);
  }
  bool hold = false;
  {
    std::lock_guard lock(mutex_);
    hold = hold_;
  }
  if (hold) (void)server_.block_until_released();
  std::lock_guard lock(mutex_);
  if (next_refresh_) {
    Reply reply = std::move(*next_refresh_);
    next_refresh_.reset();
    ++refused_refreshes_;
    return reply;
  }
  if (refresh_expired_) {
    ++refused_refreshes_;
    return refusal("jwt expired", 400);
  }
  const auto session = refresh_tokens_.find(pair_value(form, "refresh_token").value_or(""));
  if (session == refresh_tokens_.end() || session->second.tenant != tenant) {
    ++refused_refreshes_;
    return refusal("invalid refresh token", 400);
  }
  const Session used = session->second;
  refresh_tokens_.erase(session);  // rotation: the old refresh token is spent
  ++refreshes_;
  Reply reply = issue(used.tenant, used.user);
  if (change_next_refresh_) {
    json::Object answer = json::parse(reply.body).as_object();
    const std::string issued(answer.at("refresh_token").as_string());
    change_next_refresh_(answer);
    change_next_refresh_ = nullptr;
    const auto* kept = answer.if_contains("refresh_token");
    if (kept == nullptr || !kept->is_string() || kept->as_string() != issued) {
      // No new refresh token handed out: the old one stays the session's
      // (RFC 6749 section 6).
      refresh_tokens_.erase(issued);
      refresh_tokens_[std::string(pair_value(form, "refresh_token").value_or(""))] = used;
    }
    reply = Reply::json(answer);
  }
  return reply;
}

Reply FakeRuvika::users_me(const RecordedRequest& request) {
  const std::string authorization = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.rfind(kBearer, 0) != 0) return refusal("Missing bearer token", 401);
  std::lock_guard lock(mutex_);
  const auto session = access_tokens_.find(authorization.substr(kBearer.size()));
  if (session == access_tokens_.end() || session->second.expired) return refusal("Invalid token", 401);
  if (request.header("Tenant") != session->second.tenant) return refusal("Unknown tenant", 403);
  ++user_lookups_;
  return Reply::json(session->second.user);
}

}  // namespace vesk::fakes
