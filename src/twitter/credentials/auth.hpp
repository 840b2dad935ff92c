#pragma once
// Handles Twitter API authentication using bearer tokens: the X API v2 client
// of one caller, made from that user's access token for one route call.
// Parameters arrive as a map named like the request records' fields; null
// values are not sent, lists go out comma-separated, and the field lists
// (tweet_fields, ...) under X's own names (tweet.fields, ...). Answers are the
// decoded JSON bodies, unchanged.

#include "json/json.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::http {
class Client;
}

namespace vesk::twitter::credentials {

// Every failure of an X API call: no answer, a refusal (its status and X's
// own detail and error messages), or a body that is not a JSON object. Never
// carries the token.
class XApiError : public std::runtime_error {
 public:
  explicit XApiError(const std::string& message, int status = 0, std::optional<std::string> retry_after = {})
      : std::runtime_error(message), status_(status), retry_after_(std::move(retry_after)) {}

  // X's status; 0 when no answer came, or none that could be used.
  [[nodiscard]] int status() const noexcept { return status_; }
  // X's Retry-After, when it sent one.
  [[nodiscard]] const std::optional<std::string>& retry_after() const noexcept { return retry_after_; }

 private:
  int status_;
  std::optional<std::string> retry_after_;
};

class TwitterClient {
 public:
  TwitterClient(std::string token, std::shared_ptr<http::Client> http);

  // GET /2/tweets/search/recent
  [[nodiscard]] json::Object search_recent_tweets(const json::Object& params) const;
  // GET /2/tweets
  [[nodiscard]] json::Object get_tweets(const json::Object& params) const;
  // GET /2/users/{id}, or /2/users/by/username/{username} without an id.
  [[nodiscard]] json::Object get_user(const json::Object& params) const;
  // GET /2/users with "ids", else /2/users/by with "usernames".
  [[nodiscard]] json::Object get_users(const json::Object& params) const;
  // GET /2/users/me: the account the token belongs to.
  [[nodiscard]] json::Object get_me(const json::Object& params) const;

 private:
  [[nodiscard]] json::Object get(const std::string& path, const json::Object& params) const;

  std::string token_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace vesk::twitter::credentials
