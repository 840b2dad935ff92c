#include "github/tasks/search_support.hpp"

#include "github/constants.hpp"
#include "github/services/graphql/project_details.hpp"
#include "github/services/connect.hpp"
#include "github/services/errors.hpp"
#include "host/cache/cache_service.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/digest.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/queue/datetime_arg.hpp"
#include "record/typed_record.hpp"
#include "utils/iso8601.hpp"

#include <chrono>

namespace vesk::github {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("github"); }

// Date-time arguments replaced by their text, recursively.
json::Value plain(const json::Value& value) {
  if (host::queue::is_datetime(value)) return value.as_object().at(host::queue::kDateTimeTag);
  if (value.is_object()) {
    json::Object out;
    for (const auto& [key, inner] : value.get_object()) out[key] = plain(inner);
    return out;
  }
  if (value.is_array()) {
    json::Array out;
    for (const auto& inner : value.get_array()) out.push_back(plain(inner));
    return out;
  }
  return value;
}

}  // namespace

std::string token_digest(std::string_view token) { return host::crypto::sha512_hex(token); }

LaunchCredential store_launch_credential(host::CacheService& cache, std::string_view prefix, std::string_view purpose,
                                         const std::string& digest, const std::string& token,
                                         std::chrono::seconds ttl) {
  const std::string key = host::crypto::random_bytes(host::crypto::EncryptionManager::kKeySize);
  const std::string launch = host::crypto::random_uuid();
  LaunchCredential out{host::CacheService::build_key({prefix, purpose, digest, launch}),
                       host::crypto::base64url_encode(key)};
  cache.set(out.auth_key, host::crypto::EncryptionManager(key).encrypt(token), ttl);
  return out;
}

std::string read_launch_credential(host::CacheService& cache, const std::string& auth_key,
                                   const std::string& credential_key) {
  const auto stored = cache.get(auth_key);
  if (!stored) throw host::VeskException("The search's GitHub credential has expired; start the search again", 401);
  try {
    return host::crypto::EncryptionManager(host::crypto::base64url_decode(credential_key)).decrypt(*stored);
  } catch (const std::exception&) {
    throw host::VeskException("The search's GitHub credential cannot be read; start the search again", 401);
  }
}

std::string text_arg(const json::Object& kwargs, std::string_view key) {
  const auto* value = kwargs.if_contains(key);
  if (value == nullptr || !value->is_string()) {
    throw std::invalid_argument("task argument " + std::string(key) + " must be text");
  }
  return std::string(value->get_string());
}

json::Value datetime_argument(const DateTime& value) {
  return json::Object{{host::queue::kDateTimeTag, to_iso(value)}};
}

std::optional<DateTime> read_datetime(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  const json::Value& text = host::queue::is_datetime(value) ? value.as_object().at(host::queue::kDateTimeTag) : value;
  if (!text.is_string()) throw host::BadRequestException("A date-time argument must be text");
  try {
    return parse_timestamp(text.get_string());
  } catch (const std::invalid_argument&) {
    throw host::BadRequestException("Unsupported datetime format: " + std::string(text.get_string()));
  }
}

std::string options_digest(const json::Object& options, bool sort_keys) {
  return host::crypto::sha512_hex(json::dump_python(plain(options), {.sort_keys = sort_keys}));
}

json::Object rest_params(const json::Object& options) {
  json::Object out;
  for (const auto& [key, value] : options) {
    if (host::queue::is_datetime(value)) {
      out[key] = utils::to_utc_text(std::chrono::floor<std::chrono::seconds>(read_datetime(value)->utc()));
    } else {
      out[key] = value;
    }
  }
  return out;
}

std::vector<json::Object> list_all_pages(http::Client& http, const credentials::AuthenticationScheme& credential,
                                         const std::string& path, const json::Object& params) {
  RestRequest request{.path = path};
  for (const auto& [key, value] : params) request.params.emplace_back(std::string(key), value);
  std::vector<json::Object> out;
  follow_pages(http, credential, std::move(request), MAXIMUM_ITEM_PER_PAGE, [&](const GithubAPIResponse& answer) {
    if (!answer.data.is_array()) throw GithubRequestError("GitHub answered no list for " + path, 502);
    for (const auto& item : answer.data.get_array()) {
      if (item.is_object()) out.push_back(item.get_object());
    }
    return answer.data.get_array().size();
  });
  return out;
}

std::pair<std::string, std::string> split_repository(const std::string& repository) {
  const auto slash = repository.find('/');
  if (slash == std::string::npos || repository.find('/', slash + 1) != std::string::npos) {
    throw std::invalid_argument("Repository " + repository + " is not of the form owner/name");
  }
  return {repository.substr(0, slash), repository.substr(slash + 1)};
}

std::vector<std::pair<std::string, std::optional<GQLProjectDetails>>> read_project_details(const json::Value& mapping) {
  std::vector<std::pair<std::string, std::optional<GQLProjectDetails>>> out;
  if (!mapping.is_object()) return out;
  for (const auto& [number, details] : mapping.get_object()) {
    if (details.is_null()) {
      out.emplace_back(std::string(number), std::nullopt);
    } else {
      out.emplace_back(std::string(number), record::from_json<GQLProjectDetails>(details));
    }
  }
  return out;
}

json::Value project_details_for(const std::vector<std::pair<std::string, std::optional<GQLProjectDetails>>>& details,
                                const json::Value& number) {
  if (!number.is_int64() && !number.is_uint64()) return nullptr;
  const std::string key = number.is_int64() ? std::to_string(number.get_int64()) : std::to_string(number.get_uint64());
  for (const auto& [text, value] : details) {
    if (text == key) return value ? record::to_json(*value) : json::Value(nullptr);
  }
  return nullptr;
}

std::optional<DateTime> parse_github_datetime(const json::Value& date_str) {
  if (date_str.is_null() || (date_str.is_string() && date_str.get_string().empty())) return std::nullopt;
  if (!date_str.is_string()) {
    log()->warn("Failed to parse GitHub datetime: {}. Error: not a text", json::dump(date_str));
    return std::nullopt;
  }
  try {
    return parse_timestamp(date_str.get_string());
  } catch (const std::exception& e) {
    std::string shown(date_str.get_string());
    if (shown.ends_with('Z')) {
      for (auto at = shown.find('Z'); at != std::string::npos; at = shown.find('Z', at)) {
        shown.replace(at, 1, "+00:00");
        at += 6;
      }
    }
    log()->warn("Failed to parse GitHub datetime: {}. Error: {}", shown, e.what());
    return std::nullopt;
  }
}

std::vector<std::string> field_names(const json::Value& fields) {
  std::vector<std::string> out;
  if (!fields.is_array()) return out;
  for (const auto& field : fields.get_array()) {
    if (field.is_string()) out.emplace_back(field.get_string());
  }
  return out;
}

}  // namespace vesk::github
