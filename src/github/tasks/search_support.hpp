#pragma once
// What the queued GitHub searches share: the credential handed to one launch
// of tasks, date-time arguments, cache-key digests, full REST listings, the
// project-details form and the services a task needs in its process.

#include "github/utils/date_time.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}
namespace vesk::host {
class CacheService;
}
namespace vesk::host::runtime {
class Executor;
}

namespace vesk::host::queue {
class TaskQueue;
class TaskRegistry;
}  // namespace vesk::host::queue
namespace vesk::common::callback {
class WebhookSender;
}

namespace vesk::github {

struct GQLProjectDetails;

// The services GitHub tasks use wherever they run: the server (inline runs)
// and every worker build one from their own host services.
struct GithubTaskDeps {
  std::shared_ptr<http::Client> http;
  // Bounds the fan-out of inline runs; the callers' threads join in.
  std::shared_ptr<host::runtime::Executor> executor;
  // Posts results to callback URLs; none leaves them unposted.
  std::shared_ptr<const common::callback::WebhookSender> webhooks;
};

// Lower-case hex SHA-512 of the token: a cache-key part that tells callers
// apart without holding their token.
[[nodiscard]] std::string token_digest(std::string_view token);

// The token of one launch, for the tasks of that launch only: encrypted under
// a key made for the launch, the ciphertext in the cache (under a key that
// names the launch) and the key with the task arguments, so neither the cache
// nor the queue alone holds a usable token. Every task of the launch and every
// retry reads it; the body deletes it, the time to live covers a body that
// never runs.
struct LaunchCredential {
  std::string auth_key;        // cache key of the ciphertext
  std::string credential_key;  // base64url of the launch's 32-byte key
};
[[nodiscard]] LaunchCredential store_launch_credential(host::CacheService& cache, std::string_view prefix,
                                                       std::string_view purpose, const std::string& digest,
                                                       const std::string& token, std::chrono::seconds ttl);
// Throws host::VeskException (401) when the entry has expired or does not
// open with the key.
[[nodiscard]] std::string read_launch_credential(host::CacheService& cache, const std::string& auth_key,
                                                 const std::string& credential_key);

// A text task argument; throws std::invalid_argument when it is absent or
// not text.
[[nodiscard]] std::string text_arg(const json::Object& kwargs, std::string_view key);

// Date-times as task arguments: {"__datetime__": ISO text}, the offset kept
// as given. read_datetime also takes plain text and answers none for null.
[[nodiscard]] json::Value datetime_argument(const DateTime& value);
[[nodiscard]] std::optional<DateTime> read_datetime(const json::Value& value);

// Hex SHA-512 of the Python json.dumps text of `options` (", " and ": "
// separators, non-ASCII escaped), date-time arguments written as their text:
// the same bytes in the server and in every worker.
[[nodiscard]] std::string options_digest(const json::Object& options, bool sort_keys);

// Every item of a GitHub REST listing, 100 per page, following the Link
// header; a failed page fails the listing.
[[nodiscard]] std::vector<json::Object> list_all_pages(http::Client& http, const credentials::AuthenticationScheme& credential,
                                                       const std::string& path, const json::Object& params);

// GitHub's listing parameters from an options mapping: date-times as
// "YYYY-MM-DDTHH:MM:SSZ", lists joined by the client.
[[nodiscard]] json::Object rest_params(const json::Object& options);

// A repository "owner/name" split in two; throws std::invalid_argument for any
// other shape.
[[nodiscard]] std::pair<std::string, std::string> split_repository(const std::string& repository);

// Number text to the JSON form of its project details or null, rebuilt as
// records; throws record::ValidationError for a form that is no record.
[[nodiscard]] std::vector<std::pair<std::string, std::optional<GQLProjectDetails>>> read_project_details(
    const json::Value& mapping);
[[nodiscard]] json::Value project_details_for(
    const std::vector<std::pair<std::string, std::optional<GQLProjectDetails>>>& details, const json::Value& number);

// A GitHub date-time text read for comparison: "Z" as +00:00, ISO 8601 with
// or without offset. Unreadable values are logged as warnings and give none.
[[nodiscard]] std::optional<DateTime> parse_github_datetime(const json::Value& date_str);

// The texts of a requested field list (members arrive as their texts);
// anything else in it is skipped.
[[nodiscard]] std::vector<std::string> field_names(const json::Value& fields);

}  // namespace vesk::github
