#include "google_mail/helpers/auto_reply.hpp"

#include "google_mail/helpers/emails.hpp"
#include "google_mail/requests/auto_reply.hpp"
#include "google_mail/services/auto_reply.hpp"
#include "host/errors.hpp"

#include <date/date.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>

namespace vesk::google_mail::helpers {
namespace {

[[noreturn]] void invalid_date() { throw host::BadRequestException(std::string(kInvalidDate)); }

// Reads `count` digits at most (at least `min`) from `text` at `pos`.
int read_number(std::string_view text, std::size_t& pos, std::size_t min, std::size_t count) {
  std::size_t used = 0;
  int value = 0;
  while (pos < text.size() && used < count && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++used;
  }
  if (used < min) invalid_date();
  return value;
}

void expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) invalid_date();
  ++pos;
}

// Minutes east of UTC of the suffix from `pos` on: none, "Z", "+HH:MM", "+HHMM".
int offset_minutes(std::string_view text, std::size_t pos) {
  if (pos == text.size()) return 0;
  if (text.substr(pos) == "Z") return 0;
  const char sign = text[pos];
  if (sign != '+' && sign != '-') invalid_date();
  ++pos;
  const int hours = read_number(text, pos, 2, 2);
  if (pos < text.size() && text[pos] == ':') ++pos;
  const int minutes = read_number(text, pos, 2, 2);
  if (pos != text.size() || hours > 23 || minutes > 59) invalid_date();
  return (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
}

std::optional<std::int64_t> time_of(const std::optional<std::string>& text, int days_after) {
  if (!text || text->empty()) return std::nullopt;
  return date_to_epoch_ms(*text, days_after);
}

}  // namespace

std::int64_t date_to_epoch_ms(std::string_view text, int days_after) {
  std::size_t pos = 0;
  const int year = read_number(text, pos, 4, 4);
  expect(text, pos, '-');
  const int month = read_number(text, pos, 1, 2);
  expect(text, pos, '-');
  const int day = read_number(text, pos, 1, 2);
  const int offset = offset_minutes(text, pos);
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) invalid_date();
  const auto midnight = date::sys_days{ymd} + date::days{days_after} - std::chrono::minutes{offset};
  return std::chrono::duration_cast<std::chrono::milliseconds>(midnight.time_since_epoch()).count();
}

json::Value set_auto_reply(const requests::SetAutoReplySettingsRequest& request,
                           const services::GoogleMailAutoReplyService& service) {
  const auto start = time_of(request.start_time, 0);
  const auto end = time_of(request.end_time, 1);
  return service.set_auto_reply({{"enableAutoReply", request.enable_auto_reply.value_or(false)},
                                 {"restrictToContacts", request.restrict_to_contacts.value_or(false)},
                                 {"restrictToDomain", request.restrict_to_domain.value_or(false)},
                                 {"responseSubject", or_null(request.response_subject)},
                                 {"responseBodyPlainText", or_null(request.response_body)},
                                 {"responseBodyHtml", or_null(request.response_body_html)},
                                 {"startTime", or_null(start)},
                                 {"endTime", or_null(end)}});
}

}  // namespace vesk::google_mail::helpers
