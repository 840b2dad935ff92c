#include "twitter/credentials/auth.hpp"

#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/url.hpp"
#include "json/members.hpp"
#include "twitter/constants.hpp"

namespace vesk::twitter::credentials {
namespace {

// The request records' names for X's dotted parameter names.
std::string parameter_name(std::string_view name) {
  for (const char* list : {"tweet_fields", "user_fields", "media_fields", "place_fields", "poll_fields"}) {
    if (name == list) {
      std::string dotted(name);
      dotted[dotted.find('_')] = '.';
      return dotted;
    }
  }
  return std::string(name);
}

std::string parameter_text(const json::Value& value) {
  if (value.is_string()) return std::string(value.as_string());
  if (value.is_array()) {
    std::string joined;
    for (const auto& item : value.as_array()) joined += (joined.empty() ? "" : ",") + parameter_text(item);
    return joined;
  }
  return json::dump(value);
}

// What X says about a refusal: its "detail" (else "title", or the OAuth
// form's "error_description" / "error"), then the messages of "errors", which
// name the parameter at fault.
std::string refusal_text(const http::Response& response) {
  std::string text;
  try {
    const json::Value body = response.json();
    if (const auto* object = body.if_object()) {
      for (const char* member : {"detail", "title", "error_description", "error"}) {
        if (const auto* value = object->if_contains(member); value != nullptr && value->is_string()) {
          text = std::string(value->as_string());
          break;
        }
      }
      if (const auto* errors = object->if_contains("errors"); errors != nullptr && errors->is_array()) {
        for (const auto& error : errors->as_array()) {
          const auto* item = error.if_object();
          const auto* message = item != nullptr ? item->if_contains("message") : nullptr;
          if (message == nullptr || !message->is_string()) continue;
          text += (text.empty() ? "" : " ") + std::string(message->as_string());
        }
      }
    }
  } catch (const json::ParseError&) {
  }
  return text.empty() ? "no reason given" : text;
}

}  // namespace

TwitterClient::TwitterClient(std::string token, std::shared_ptr<http::Client> http)
    : token_(std::move(token)), http_(std::move(http)) {}

json::Object TwitterClient::get(const std::string& path, const json::Object& params) const {
  http::Request request;
  request.url = std::string(kApiBase) + path;
  request.headers.set("Authorization", "Bearer " + token_);
  for (const auto& [name, value] : params) {
    if (value.is_null()) continue;
    request.query.emplace_back(parameter_name(name), parameter_text(value));
  }
  request.timeout = DEFAULT_TIMEOUT;
  request.connect_timeout = DEFAULT_TIMEOUT;
  http::Response response;
  try {
    response = http_->perform(request);
  } catch (const http::TimeoutError&) {
    throw XApiError("X API did not answer in time");
  } catch (const http::TransportError&) {
    throw XApiError("X API could not be reached");
  }
  if (!response.ok()) {
    throw XApiError(std::to_string(response.status) + " " + refusal_text(response), response.status,
                    response.header("Retry-After"));
  }
  try {
    json::Value body = response.json();
    if (body.is_object()) return std::move(body.as_object());
  } catch (const json::ParseError&) {
  }
  throw XApiError("X API answered with a body that is not a JSON object");
}

json::Object TwitterClient::search_recent_tweets(const json::Object& params) const {
  return get("/tweets/search/recent", params);
}

json::Object TwitterClient::get_tweets(const json::Object& params) const { return get("/tweets", params); }

json::Object TwitterClient::get_user(const json::Object& params) const {
  json::Object rest;
  for (const auto& [name, value] : params) {
    if (name != "id" && name != "username") rest.emplace(name, value);
  }
  const std::string id = json::text_member(params, "id");
  if (!id.empty()) return get("/users/" + http::path_segment(id), rest);
  return get("/users/by/username/" + http::path_segment(json::text_member(params, "username")), rest);
}

json::Object TwitterClient::get_users(const json::Object& params) const {
  return get(params.contains("ids") ? "/users" : "/users/by", params);
}

json::Object TwitterClient::get_me(const json::Object& params) const { return get("/users/me", params); }

}  // namespace vesk::twitter::credentials
