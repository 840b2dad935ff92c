#pragma once
// A request's credentials as the transport hands them on. The key check, the
// account of what the caller holds, the route's view of the caller and the
// sign-in checks each read the key and the bearer by name, some the first
// field of that name, some the last: a head naming either twice could show
// them two different callers. The transport keeps one field of each, the last
// sent (a repeated header keeps its last value), so every reader sees the
// same one.

#include "web/headers.hpp"

#include <string_view>

namespace vesk::web {

// Drops every "X-Api-Key" and "Authorization" field of `headers` but the
// last of each. Names compare in any letter case, and "x_api_key" is the
// same field as "X-Api-Key" (a route reads both spellings into one value).
void keep_last_credentials(Headers& headers);

// Whether `head`, a request's head as sent (or as much of it as came), has
// an "X-Api-Key" field in a spelling keep_last_credentials takes as one: the
// head names a client key, which a check will verify or not.
[[nodiscard]] bool names_client_key(std::string_view head) noexcept;

// The client key `head` (as names_client_key takes it) names in its last
// such field whose line has come whole, without the spaces around it, and
// without a user's token after a colon ("key:token": keys contain none);
// empty when it names none yet.
[[nodiscard]] std::string_view client_key_named(std::string_view head) noexcept;

// The client key a request's parsed `headers` name, as client_key_named
// reads it from the head (its last key field; empty when none names one).
[[nodiscard]] std::string_view client_key_of(const Headers& headers) noexcept;

}  // namespace vesk::web
