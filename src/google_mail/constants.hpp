#pragma once
// Names and fixed values of the Gmail plugin.

#include <chrono>
#include <string_view>

namespace vesk::google_mail {

// Route prefix, connector name of the plugin's integrations, MCP tool prefix.
inline constexpr std::string_view INTEGRATION_NAME = "google_mail";

// Cache key of a user's label statistics; "{}" takes the user's e-mail address.
inline constexpr std::string_view GMAIL_LABEL_STATS_CACHE_KEY = "mail::label_stats::result::{}";
// Cache key under which the user's credential waits for the statistics task.
inline constexpr std::string_view GMAIL_LABEL_STATS_AUTH_KEY_FORMAT = "mail::label_stats::auth::{}";
// Marks a computation under way, so a second request does not start another.
inline constexpr std::string_view kLabelStatsRunningKeyFormat = "mail::label_stats::running::{}";
// Seconds each of the entries above lives.
inline constexpr int GMAIL_LABEL_STATS_CACHE_TTL = 900;
inline constexpr std::chrono::seconds kLabelStatsTtl{GMAIL_LABEL_STATS_CACHE_TTL};

// The queued task's name, the same in servers and workers.
inline constexpr std::string_view kLabelStatsTaskName = "google_mail.tasks.label_stats_task.compute_label_stats_task";

}  // namespace vesk::google_mail
