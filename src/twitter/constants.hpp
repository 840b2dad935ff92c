#pragma once
// Addresses and scopes of the X plugin.

#include <array>
#include <chrono>
#include <string_view>

namespace vesk::twitter {

inline constexpr std::string_view TWITTER_AUTH_URL = "https://x.com/i/oauth2/authorize";
inline constexpr std::string_view TWITTER_TOKEN_URL = "https://api.x.com/2/oauth2/token";
inline constexpr std::string_view TWITTER_REVOKE_TOKEN_URL = "https://api.x.com/2/oauth2/revoke";
inline constexpr std::string_view kApiBase = "https://api.x.com/2";
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};
inline constexpr std::size_t DEFAULT_CODE_VERIFIER_LENGTH = 64;
// "offline.access" makes X hand out a refresh token.
inline constexpr std::array<std::string_view, 7> kAuthScopes{
    "tweet.read", "users.email", "users.read", "follows.read", "space.read", "list.read", "offline.access"};

}  // namespace vesk::twitter
