#pragma once
// Answering a request for label statistics: from the cache while a recent
// result is there; otherwise by starting one computation for the user (on a
// task worker when one answers, inline otherwise) and waiting for it when
// asked to. A computation already under way for the same user is not
// duplicated: a second caller either hears that it is processing or waits for
// its result. Every wait ends at the task queue's result timeout.

#include "json/json.hpp"

#include <optional>

namespace vesk::google::credentials {
class GoogleCredentials;
}
namespace vesk::google::services {
class GoogleUserInfoService;
}
namespace vesk::google_mail::tasks {
struct LabelStatsServices;
}

namespace vesk::google_mail::helpers {

// The statistics map, or none when a computation was started (or is under
// way) and the caller does not wait. A failed computation throws its error
// with its status; a wait past the deadline throws TaskTimeout (504).
[[nodiscard]] std::optional<json::Value> handle_label_stats_request(
    const google::credentials::GoogleCredentials& credentials, const google::services::GoogleUserInfoService& user_info,
    const tasks::LabelStatsServices& services, std::optional<bool> waiting);

}  // namespace vesk::google_mail::helpers
