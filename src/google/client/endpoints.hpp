#pragma once
// Google's OAuth 2.0 endpoints, written as the real addresses; tests and
// proxies redirect them with VESK_UPSTREAM_REMAP.

#include <chrono>
#include <string_view>

namespace vesk::google::client {

inline constexpr std::string_view kAuthUri = "https://accounts.google.com/o/oauth2/auth";
inline constexpr std::string_view kTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kRevokeUri = "https://oauth2.googleapis.com/revoke";

// Deadlines of calls to Google. Token calls are small; API answers may be
// large pages; media transfers carry whole files.
inline constexpr std::chrono::seconds kTokenTimeout{30};
inline constexpr std::chrono::seconds kApiTimeout{60};
inline constexpr std::chrono::seconds kMediaTimeout{600};

}  // namespace vesk::google::client
