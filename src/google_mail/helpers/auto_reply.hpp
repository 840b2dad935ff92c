#pragma once
// The vacation responder's write: the request's flags (false when absent),
// texts and dates become Gmail's vacation settings, with the dates as epoch
// milliseconds.

#include "json/json.hpp"

#include <cstdint>
#include <string_view>

namespace vesk::google_mail::requests {
struct SetAutoReplySettingsRequest;
}
namespace vesk::google_mail::services {
class GoogleMailAutoReplyService;
}

namespace vesk::google_mail::helpers {

inline constexpr std::string_view kInvalidDate = "Invalid date format. Please use 'YYYY-MM-DD' format.";

// Midnight starting the date `text`, as epoch milliseconds: "YYYY-MM-DD"
// (month and day of one or two digits) is read in UTC, and a trailing "Z" or
// offset ("+02:00", "-0530") moves it to that zone. `days_after` shifts the
// date first. host::BadRequestException kInvalidDate for anything else,
// a day that does not exist included.
[[nodiscard]] std::int64_t date_to_epoch_ms(std::string_view text, int days_after = 0);

// One settings update; Gmail's answer unchanged, its errors passed through.
// The end date counts in full: replies stop at the midnight that ends it.
[[nodiscard]] json::Value set_auto_reply(const requests::SetAutoReplySettingsRequest& request,
                                         const services::GoogleMailAutoReplyService& service);

}  // namespace vesk::google_mail::helpers
