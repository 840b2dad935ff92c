#include "common/oauth/expiry.hpp"

#include "credentials/token_lifetime.hpp"
#include "utils/iso8601.hpp"

#include <date/date.h>

#include <cctype>
#include <cstdio>

namespace vesk::common::oauth {

std::string format_expiry(TimePoint at) { return utils::to_utc_text(at); }

std::optional<TimePoint> parse_expiry(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  // YYYY-MM-DDTHH:MM:SS[.f{1,6}]
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const auto number = [&](std::size_t from, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = from; i < from + length; ++i) {
      if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  long long micros = 0;
  if (text.size() > 19) {
    const std::size_t digits = text.size() - 20;
    if (text[19] != '.' || digits == 0 || digits > 6) return std::nullopt;
    const auto fraction = number(20, digits);
    if (!fraction) return std::nullopt;
    micros = *fraction;
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
  }
  const date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                                 date::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  return TimePoint(date::sys_days(ymd)) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + std::chrono::microseconds(micros);
}

std::optional<TimePoint> expiry_from_answer(const json::Object& answer, TimePoint now, std::chrono::seconds longest) {
  const auto lifetime = credentials::read_expires_in(answer, longest);
  if (!lifetime) return std::nullopt;
  return now + *lifetime;
}

bool needs_renewal(const std::optional<TimePoint>& expires_at, TimePoint now) {
  return !expires_at || now >= *expires_at - kExpiryMargin;
}

}  // namespace vesk::common::oauth
