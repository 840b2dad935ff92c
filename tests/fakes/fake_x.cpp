#include "fakes/fake_x.hpp"

#include "fakes/hang_guard.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/digest.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <utility>

namespace vesk::fakes {
namespace {

Reply oauth_error(std::string_view error, std::string_view description, int status = 400) {
  return Reply::json(json::Object{{"error", error}, {"error_description", description}}, status);
}

Reply problem(int status, std::string_view title, std::string_view detail) {
  return Reply::json(json::Object{{"title", title}, {"detail", detail}, {"type", "about:blank"}, {"status", status}},
                     status);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::stringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, separator)) out.push_back(piece);
  return out;
}

std::string text(const json::Object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The object with only `always` and the requested members it has.
json::Object project(const json::Object& object, const std::vector<std::string>& always,
                     const std::optional<std::string>& requested) {
  std::vector<std::string> keep = always;
  if (requested) {
    for (auto& name : split(*requested, ',')) keep.push_back(std::move(name));
  }
  json::Object out;
  for (const auto& [name, value] : object) {
    if (std::find(keep.begin(), keep.end(), std::string(name)) != keep.end()) out.emplace(name, value);
  }
  return out;
}

// X's answer to a request with a parameter it cannot take: one error per
// fault naming the parameter, under the invalid-request problem.
Reply invalid_request(const std::string& parameter, const std::string& value, const std::string& message) {
  return Reply::json(
      json::Object{{"errors", json::Array{json::Object{{"parameters", json::Object{{parameter, json::Array{value}}}},
                                                       {"message", message}}}},
                   {"title", "Invalid Request"},
                   {"detail", "One or more parameters to your request was invalid."},
                   {"type", "https://api.twitter.com/2/problems/invalid-request"}},
      400);
}

template <class Names>
std::string joined(const Names& names) {
  std::string out;
  for (const auto name : names) out += (out.empty() ? "" : ",") + std::string(name);
  return out;
}

// The values X's API v2 takes for each list parameter.
const std::map<std::string, std::vector<std::string_view>, std::less<>>& allowed_values() {
  static const std::map<std::string, std::vector<std::string_view>, std::less<>> values{
      {"tweet.fields",
       {"article", "attachments", "author_id", "card_uri", "community_id", "context_annotations", "conversation_id",
        "created_at", "display_text_range", "edit_controls", "edit_history_tweet_ids", "entities", "geo", "id",
        "in_reply_to_user_id", "lang", "media_metadata", "non_public_metrics", "note_tweet", "organic_metrics",
        "possibly_sensitive", "promoted_metrics", "public_metrics", "referenced_tweets", "reply_settings", "scopes",
        "source", "text", "withheld"}},
      {"user.fields",
       {"affiliation", "connection_status", "created_at", "description", "entities", "id", "is_identity_verified",
        "location", "most_recent_tweet_id", "name", "parody", "pinned_tweet_id", "profile_banner_url",
        "profile_image_url", "protected", "public_metrics", "receives_your_dm", "subscription", "subscription_type",
        "url", "username", "verified", "verified_followers_count", "verified_type", "withheld"}},
      {"media.fields",
       {"alt_text", "duration_ms", "height", "media_key", "non_public_metrics", "organic_metrics", "preview_image_url",
        "promoted_metrics", "public_metrics", "type", "url", "variants", "width"}},
      {"place.fields", {"contained_within", "country", "country_code", "full_name", "geo", "id", "name", "place_type"}},
      {"poll.fields", {"duration_minutes", "end_datetime", "id", "options", "voting_status"}},
      {"sort_order", {"recency", "relevancy"}},
  };
  return values;
}

const std::vector<std::string_view> kPostExpansions{
    "article.cover_media", "article.media_entities", "attachments.media_keys", "attachments.media_source_tweet",
    "attachments.poll_ids", "author_id", "edit_history_tweet_ids", "entities.mentions.username", "geo.place_id",
    "in_reply_to_user_id", "entities.note.mentions.username", "referenced_tweets.id",
    "referenced_tweets.id.attachments.media_keys", "referenced_tweets.id.author_id"};
const std::vector<std::string_view> kUserExpansions{"affiliation.user_id", "most_recent_tweet_id", "pinned_tweet_id"};

bool is_digits(const std::string& text, std::size_t max) {
  return !text.empty() && text.size() <= max && text.find_first_not_of("0123456789") == std::string::npos;
}

bool is_username(const std::string& text) {
  return !text.empty() && text.size() <= 15 &&
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
}

// RFC 3339 as X reads it: YYYY-MM-DDTHH:mm:ss, optional fraction, Z or an offset.
bool is_timestamp(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2}))");
  return std::regex_match(text, form);
}

// X refuses a request naming a parameter the endpoint does not take, an empty
// value, a list value it does not know, ids that are no ids and times that
// are no RFC 3339 times, each with its own message.
std::optional<Reply> refuse_invalid(const RecordedRequest& request, std::initializer_list<std::string_view> known,
                                    const std::vector<std::string_view>& expansions) {
  for (const auto& [name, value] : request.query) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return invalid_request(name, value,
                             "The query parameter [" + name + "] is not one of [" + joined(known) + "]");
    }
    if (value.empty()) return invalid_request(name, value, "The `" + name + "` query parameter can not be empty");
    const auto& lists = allowed_values();
    const auto list = lists.find(name);
    const std::vector<std::string_view>* allowed =
        list != lists.end() ? &list->second : name == "expansions" ? &expansions : nullptr;
    if (allowed != nullptr) {
      for (const auto& item : split(value, ',')) {
        if (std::find(allowed->begin(), allowed->end(), item) == allowed->end()) {
          return invalid_request(name, item,
                                 "The `" + name + "` query parameter value [" + item + "] is not one of [" +
                                     joined(*allowed) + "]");
        }
      }
    }
    if (name == "ids" || name == "since_id" || name == "until_id") {
      for (const auto& item : split(value, ',')) {
        if (!is_digits(item, 19)) {
          return invalid_request(name, item,
                                 "The `" + name + "` query parameter value [" + item + "] does not match ^[0-9]{1,19}$");
        }
      }
    }
    if (name == "usernames") {
      for (const auto& item : split(value, ',')) {
        if (!is_username(item)) {
          return invalid_request(name, item,
                                 "The `" + name + "` query parameter value [" + item +
                                     "] does not match ^[A-Za-z0-9_]{1,15}$");
        }
      }
    }
    if ((name == "ids" || name == "usernames") && split(value, ',').size() > 100) {
      return invalid_request(name, value, "The number of values in the `" + name + "` query parameter list [" +
                                              std::to_string(split(value, ',').size()) +
                                              "] is not between 1 and 100");
    }
    if ((name == "start_time" || name == "end_time") && !is_timestamp(value)) {
      return invalid_request(name, value,
                             "Invalid '" + name + "':'" + value + "'. '" + name +
                                 "' must be a valid RFC 3339 date-time");
    }
  }
  return std::nullopt;
}

}  // namespace

FakeX::FakeX(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
  server_.on("GET", "/i/oauth2/authorize", [this](const RecordedRequest& r) { return authorize(r); });
  server_.on("POST", "/2/oauth2/token", [this](const RecordedRequest& r) { return token(r); });
  server_.on("POST", "/2/oauth2/revoke", [this](const RecordedRequest& r) { return revoke(r); });
  server_.on("GET", "/2/tweets/search/recent", [this](const RecordedRequest& r) { return search(r); });
  server_.on("GET", "/2/tweets", [this](const RecordedRequest& r) { return tweets(r); });
  server_.on("GET", "/2/users", [this](const RecordedRequest& r) { return users(r, "ids"); });
  server_.on("GET", "/2/users/by", [this](const RecordedRequest& r) { return users(r, "usernames"); });
  server_.on("GET", "/2/users/me", [this](const RecordedRequest& r) { return users(r, "me"); });
  server_.on_regex("GET", "/2/users/by/username/([^/]+)", [this](const RecordedRequest& r) { return users(r, "username"); });
  server_.on_regex("GET", "/2/users/([0-9]+)", [this](const RecordedRequest& r) { return users(r, "id"); });
}

std::string FakeX::remap() const { return "x.com=" + base_url() + ",api.x.com=" + base_url(); }

void FakeX::add_post(json::Object post) {
  std::lock_guard lock(mutex_);
  posts_.push_back(std::move(post));
}

void FakeX::add_user(json::Object user) {
  std::lock_guard lock(mutex_);
  users_.push_back(std::move(user));
}

void FakeX::set_account(std::string user_id) {
  std::lock_guard lock(mutex_);
  account_ = std::move(user_id);
}

void FakeX::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  for (auto& [token, session] : access_tokens_) session.expired = true;
}

void FakeX::answer_next_api_call(Reply reply) {
  std::lock_guard lock(mutex_);
  next_api_reply_ = std::move(reply);
}

void FakeX::set_revoke_status(int status) {
  std::lock_guard lock(mutex_);
  revoke_status_ = status;
}

void FakeX::hold_refreshes(bool hold) {
  {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  hold_ended_.notify_all();
}

void FakeX::wait_while(const bool& held) {
  std::unique_lock lock(mutex_);
  (void)hold_ended_.wait_for(lock, vesk::testing::kHangGuard, [&] { return !held; });
}

FakeX::~FakeX() {
  end_hung_revocation();
  hold_refreshes(false);
  hold_revocations(false);
}

void FakeX::hang_next_revocation(std::string hint) {
  std::lock_guard lock(hang_mutex_);
  hang_hint_ = std::move(hint);
}

void FakeX::end_hung_revocation() {
  {
    std::lock_guard lock(hang_mutex_);
    hang_hint_.reset();
    hanging_ = false;
  }
  hang_ended_.notify_all();
}

void FakeX::hold_revocations(bool hold) {
  {
    std::lock_guard lock(mutex_);
    hold_revocations_ = hold;
    revocations_let_through_ = 0;
  }
  hold_ended_.notify_all();
}

void FakeX::let_revocations_through(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    revocations_let_through_ += count;
  }
  hold_ended_.notify_all();
}

void FakeX::set_refresh_lifetime(int seconds) {
  std::lock_guard lock(mutex_);
  refresh_lifetime_ = seconds;
}

std::size_t FakeX::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

std::size_t FakeX::refused_refreshes() const {
  std::lock_guard lock(mutex_);
  return refused_refreshes_;
}

std::vector<std::string> FakeX::revoked() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

bool FakeX::is_live_access_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto found = access_tokens_.find(token);
  return found != access_tokens_.end() && !found->second.expired;
}

std::pair<std::string, std::string> FakeX::last_issued() const {
  std::lock_guard lock(mutex_);
  const std::string n = std::to_string(last_issued_);
  return {"x-access-" + n, "x-refresh-" + n};
}

Reply FakeX::authorize(const RecordedRequest& request) {
  const auto redirect_uri = request.query_param("redirect_uri");
  const auto challenge = request.query_param("code_challenge");
  const auto state = request.query_param("state");
  if (request.query_param("response_type") != "code" || request.query_param("client_id") != client_id_ ||
      !redirect_uri || !state || !challenge || challenge->size() != 43 ||
      request.query_param("code_challenge_method") != "S256" || !request.query_param("scope")) {
    return oauth_error("invalid_request", "malformed authorization request");
  }
  std::lock_guard lock(mutex_);
  const std::string code = "x-code-" + std::to_string(++counter_);
  codes_[code] = Grant{account_, *redirect_uri, *challenge, *request.query_param("scope")};
  return Reply::redirect(*redirect_uri + (redirect_uri->find('?') == std::string::npos ? "?" : "&") +
                         "state=" + percent_encode(*state) + "&code=" + code);
}

Reply FakeX::issue(const Session& session, int lifetime) {
  last_issued_ = ++counter_;
  const std::string n = std::to_string(last_issued_);
  access_tokens_["x-access-" + n] = session;
  refresh_tokens_["x-refresh-" + n] = session;
  return Reply::json(json::Object{{"token_type", "bearer"},
                                  {"expires_in", lifetime},
                                  {"access_token", "x-access-" + n},
                                  {"scope", session.scope},
                                  {"refresh_token", "x-refresh-" + n}});
}

Reply FakeX::token(const RecordedRequest& request) {
  if (request.header("Authorization") != "Basic " + host::crypto::base64_encode(client_id_ + ":" + client_secret_)) {
    return oauth_error("unauthorized_client", "Missing valid authorization header", 401);
  }
  const Pairs form = request.form();
  const auto grant_type = pair_value(form, "grant_type");
  if (grant_type == "authorization_code") {
    std::lock_guard lock(mutex_);
    const auto grant = codes_.find(pair_value(form, "code").value_or(""));
    if (grant == codes_.end()) return oauth_error("invalid_request", "Value passed for the authorization code was invalid.");
    const std::string verifier = pair_value(form, "code_verifier").value_or("");
    if (host::crypto::base64url_encode(host::crypto::sha256(verifier)) != grant->second.challenge) {
      return oauth_error("invalid_request", "Value passed for the code verifier did not match the code challenge.");
    }
    if (pair_value(form, "redirect_uri") != grant->second.redirect_uri) {
      return oauth_error("invalid_request", "Value passed for the redirect uri did not match.");
    }
    const Session session{grant->second.user_id, grant->second.scope, false};
    codes_.erase(grant);
    return issue(session);
  }
  if (grant_type != "refresh_token" || form.size() != 2) return oauth_error("invalid_request", "Missing required parameter [grant_type].");
  // X carries the grant out as it arrives: the old refresh token is spent and
  // the new pair live, however late the answer comes back.
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    const auto session = refresh_tokens_.find(pair_value(form, "refresh_token").value_or(""));
    if (session == refresh_tokens_.end()) {
      ++refused_refreshes_;
      reply = oauth_error("invalid_request", "Value passed for the token was invalid.");
    } else {
      const Session used = session->second;
      refresh_tokens_.erase(session);
      ++refreshes_;
      reply = issue(used, refresh_lifetime_);
    }
  }
  wait_while(hold_);
  return reply;
}

Reply FakeX::revoke(const RecordedRequest& request) {
  if (request.header("Authorization") != "Basic " + host::crypto::base64_encode(client_id_ + ":" + client_secret_)) {
    return oauth_error("unauthorized_client", "Missing valid authorization header", 401);
  }
  const Pairs form = request.form();
  const auto token = pair_value(form, "token");
  const auto hint = pair_value(form, "token_type_hint");
  if (!token || (hint != "access_token" && hint != "refresh_token")) {
    return oauth_error("invalid_request", "Missing required parameter [token].");
  }
  {
    std::unique_lock lock(hang_mutex_);
    if (hang_hint_ == hint) {
      hang_hint_.reset();
      hanging_ = true;
      if (!hang_ended_.wait_for(lock, vesk::testing::kHangGuard, [&] { return !hanging_; })) hanging_ = false;
      return oauth_error("server_error", "Revocation was not carried out", 503);
    }
  }
  std::unique_lock lock(mutex_);
  (void)hold_ended_.wait_for(lock, vesk::testing::kHangGuard, [&] {
    if (!hold_revocations_) return true;
    if (revocations_let_through_ == 0) return false;
    --revocations_let_through_;
    return true;
  });
  if (revoke_status_ != 200) return oauth_error("server_error", "Revocation is unavailable", revoke_status_);
  revoked_.push_back(*token);
  access_tokens_.erase(*token);
  refresh_tokens_.erase(*token);
  return Reply::json(json::Object{{"revoked", true}});
}

std::optional<Reply> FakeX::refuse_caller(const RecordedRequest& request, Session* session) const {
  const std::string authorization = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  std::lock_guard lock(mutex_);
  const auto found = authorization.rfind(kBearer, 0) == 0 ? access_tokens_.find(authorization.substr(kBearer.size()))
                                                          : access_tokens_.end();
  if (found == access_tokens_.end() || found->second.expired) return problem(401, "Unauthorized", "Unauthorized");
  if (session != nullptr) *session = found->second;
  return std::nullopt;
}

std::optional<Reply> FakeX::take_injected_reply() {
  std::lock_guard lock(mutex_);
  std::optional<Reply> reply = std::move(next_api_reply_);
  next_api_reply_.reset();
  return reply;
}

Reply FakeX::search(const RecordedRequest& request) {
  if (auto refusal = refuse_caller(request, nullptr)) return *refusal;
  if (auto refusal = refuse_invalid(request, {"query", "start_time", "end_time", "since_id", "until_id", "max_results",
                                              "next_token", "pagination_token", "sort_order", "expansions",
                                              "tweet.fields", "media.fields", "place.fields", "poll.fields",
                                              "user.fields"}, kPostExpansions)) {
    return *refusal;
  }
  const auto query = request.query_param("query");
  if (!query) return invalid_request("query", "", "The `query` query parameter can not be empty");
  if (query->size() > 512) {
    return invalid_request("query", *query, "The `query` query parameter value is longer than 512 characters");
  }
  const std::string max_text = request.query_param("max_results").value_or("10");
  const int max_results = is_digits(max_text, 3) ? std::stoi(max_text) : 0;
  if (max_results < 10 || max_results > 100) {
    return invalid_request("max_results", max_text,
                           "The `max_results` query parameter value [" + max_text + "] is not between 10 and 100");
  }
  if (auto injected = take_injected_reply()) return *injected;
  // Operators from:, to:, conversation_id:, lang:; other words must occur in the text.
  std::lock_guard lock(mutex_);
  const auto username_of = [this](const std::string& id) {
    for (const auto& user : users_) {
      if (text(user, "id") == id) return text(user, "username");
    }
    return std::string();
  };
  json::Array data;
  for (const auto& post : posts_) {
    bool match = true;
    for (const auto& word : split(*query, ' ')) {
      if (word.empty()) continue;
      const auto colon = word.find(':');
      const std::string op = colon == std::string::npos ? "" : word.substr(0, colon);
      const std::string value = colon == std::string::npos ? word : word.substr(colon + 1);
      if (op == "from") {
        match = match && username_of(text(post, "author_id")) == value;
      } else if (op == "to") {
        // Replies to the user's own posts: the replied-to post's author.
        bool to = false;
        if (const auto* refs = post.if_contains("referenced_tweets")) {
          for (const auto& ref : refs->as_array()) {
            for (const auto& other : posts_) {
              if (text(other, "id") == text(ref.as_object(), "id") && username_of(text(other, "author_id")) == value) {
                to = true;
              }
            }
          }
        }
        match = match && to;
      } else if (op == "conversation_id") {
        match = match && text(post, "conversation_id") == value;
      } else if (op == "lang") {
        match = match && text(post, "lang") == value;
      } else {
        match = match && text(post, "text").find(word) != std::string::npos;
      }
    }
    if (match && static_cast<int>(data.size()) < max_results) {
      data.push_back(project(post, {"id", "text", "edit_history_tweet_ids"}, request.query_param("tweet.fields")));
    }
  }
  json::Object answer;
  const auto count = data.size();
  if (!data.empty()) answer["data"] = std::move(data);
  answer["meta"] = json::Object{{"result_count", count}};
  return Reply::json(answer);
}

Reply FakeX::tweets(const RecordedRequest& request) {
  if (auto refusal = refuse_caller(request, nullptr)) return *refusal;
  if (auto refusal = refuse_invalid(request, {"ids", "expansions", "media.fields", "place.fields", "poll.fields",
                                              "tweet.fields", "user.fields"}, kPostExpansions)) {
    return *refusal;
  }
  const auto ids = request.query_param("ids");
  if (!ids) return invalid_request("ids", "", "The `ids` query parameter can not be empty");
  if (auto injected = take_injected_reply()) return *injected;
  std::lock_guard lock(mutex_);
  json::Array data;
  json::Array errors;
  for (const auto& id : split(*ids, ',')) {
    const auto post = std::find_if(posts_.begin(), posts_.end(), [&](const auto& p) { return text(p, "id") == id; });
    if (post == posts_.end()) {
      errors.push_back(json::Object{{"value", id}, {"detail", "Could not find tweet with ids: [" + id + "]."},
                                    {"title", "Not Found Error"}, {"resource_type", "tweet"}});
    } else {
      data.push_back(project(*post, {"id", "text", "edit_history_tweet_ids"}, request.query_param("tweet.fields")));
    }
  }
  json::Object answer;
  if (!data.empty()) answer["data"] = std::move(data);
  if (!errors.empty()) answer["errors"] = std::move(errors);
  return Reply::json(answer);
}

Reply FakeX::users(const RecordedRequest& request, std::string_view by) {
  Session session;
  if (auto refusal = refuse_caller(request, &session)) return *refusal;
  const auto refusal = by == "ids" || by == "usernames"
                           ? refuse_invalid(request, {by, "expansions", "tweet.fields", "user.fields"}, kUserExpansions)
                           : refuse_invalid(request, {"expansions", "tweet.fields", "user.fields"}, kUserExpansions);
  if (refusal) return *refusal;
  if (by == "username" && !is_username(request.matches.at(1))) {
    return invalid_request("username", request.matches.at(1),
                           "The `username` query parameter value [" + request.matches.at(1) +
                               "] does not match ^[A-Za-z0-9_]{1,15}$");
  }
  std::vector<std::pair<std::string, std::string>> wanted;  // (member, value)
  if (by == "me") wanted.emplace_back("id", session.user_id);
  if (by == "id" || by == "username") wanted.emplace_back(std::string(by), request.matches.at(1));
  if (by == "ids" || by == "usernames") {
    const auto list = request.query_param(by);
    if (!list) return invalid_request(std::string(by), "", "The `" + std::string(by) + "` query parameter can not be empty");
    for (auto& value : split(*list, ',')) wanted.emplace_back(by == "ids" ? "id" : "username", std::move(value));
  }
  if (auto injected = take_injected_reply()) return *injected;
  std::lock_guard lock(mutex_);
  json::Array data;
  json::Array errors;
  for (const auto& [member, value] : wanted) {
    const auto user = std::find_if(users_.begin(), users_.end(), [&](const auto& u) { return text(u, member) == value; });
    if (user == users_.end()) {
      errors.push_back(json::Object{{"value", value}, {"detail", "Could not find user with " + member + ": [" + value + "]."},
                                    {"title", "Not Found Error"}});
    } else {
      data.push_back(project(*user, {"id", "name", "username"}, request.query_param("user.fields")));
    }
  }
  json::Object answer;
  const bool single = by == "me" || by == "id" || by == "username";
  if (single && !data.empty()) answer["data"] = data[0];
  if (!single && !data.empty()) answer["data"] = std::move(data);
  if (!errors.empty()) answer["errors"] = std::move(errors);
  return Reply::json(answer);
}

}  // namespace vesk::fakes
