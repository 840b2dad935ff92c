#pragma once
// The credential text of a stored Google integration:
//   {"access_token": text, "refresh_token": text or null, "expiry": text or null}
// with the expiry as ISO 8601 in UTC without an offset. Written by the OAuth
// callback and by the token refresh, read by the refresh and the routes base.

#include "google/client/credentials.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk::google::credentials {

struct GoogleAuthData {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  // The text as stored; absent for null.
  std::optional<std::string> expiry;
};

// One line, ", " and ": " separators, non-ASCII escaped.
[[nodiscard]] std::string write_auth_string(const std::string& access_token,
                                            const std::optional<std::string>& refresh_token,
                                            const std::optional<client::TimePoint>& expiry);

// Reads the three members. `strict`: each must be present (null allowed),
// else vesk::credentials::CredentialFormatError naming it; otherwise a missing member
// reads as absent. Text that is not a JSON object fails likewise
// (json::ParseError for text that is not JSON).
[[nodiscard]] GoogleAuthData read_auth_string(std::string_view text, bool strict);

// One member of a Google credential text, as read_auth_string reads each of
// its three: the text, or absent for null; vesk::credentials::CredentialFormatError
// naming it when it is of another kind, or when it is missing and `strict`
// (else missing reads as absent). The credential handed to tasks reads its
// members the same way.
[[nodiscard]] std::optional<std::string> read_text_or_null(const json::Object& object, std::string_view name,
                                                           bool strict);

}  // namespace vesk::google::credentials
