#include "host/queue/datetime_arg.hpp"

#include "host/errors.hpp"

#include <cstdio>
#include <optional>
#include <string>

namespace vesk::host::queue {

namespace {

using namespace std::chrono;

std::string format_utc(DateTime value) {
  const auto day = floor<days>(value);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> time{value - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string out = text;
  if (const auto fraction = time.subseconds().count(); fraction != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
    out += text;
  }
  return out + "+00:00";
}

// Reads exactly `width` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<DateTime> parse_iso(std::string_view text) {
  // YYYY-MM-DD[T ]HH:MM[:SS[.ffffff]][Z|±HH:MM]
  auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  auto h = digits(text, 11, 2), mi = digits(text, 14, 2);
  if (!y || !mo || !d || !h || !mi || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
      text[13] != ':') {
    return std::nullopt;
  }
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59) return std::nullopt;
  std::size_t pos = 16;
  int sec = 0;
  long long micros = 0;
  if (pos < text.size() && text[pos] == ':') {
    auto s = digits(text, pos + 1, 2);
    if (!s || *s > 59) return std::nullopt;
    sec = *s;
    pos += 3;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      std::size_t count = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (count < 6) micros = micros * 10 + (text[pos] - '0');
        ++count;
        ++pos;
      }
      if (count == 0) return std::nullopt;
      for (std::size_t i = count; i < 6; ++i) micros *= 10;
    }
  }
  minutes offset{0};
  if (pos < text.size()) {
    if (text[pos] == 'Z' && pos + 1 == text.size()) {
      pos = text.size();
    } else if (text[pos] == '+' || text[pos] == '-') {
      auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
      if (!oh || !om || text[pos + 3] != ':' || pos + 6 != text.size() || *oh > 23 || *om > 59) return std::nullopt;
      offset = hours{*oh} + minutes{*om};
      if (text[pos] == '-') offset = -offset;
      pos = text.size();
    } else {
      return std::nullopt;
    }
  }
  return DateTime{sys_days{ymd}} + hours{*h} + minutes{*mi} + seconds{sec} + microseconds{micros} - offset;
}

}  // namespace

json::Value datetime_to_json(DateTime value) {
  json::Object tagged;
  tagged[kDateTimeTag] = format_utc(value);
  return tagged;
}

bool is_datetime(const json::Value& value) {
  const auto* object = value.if_object();
  return object != nullptr && object->size() == 1 && object->contains(kDateTimeTag);
}

DateTime datetime_from_json(const json::Value& value) {
  if (!is_datetime(value)) throw BadRequestException("Expected a tagged date-time");
  const auto* text = value.as_object().at(kDateTimeTag).if_string();
  if (text == nullptr) throw BadRequestException("A date-time must be ISO 8601 text");
  auto parsed = parse_iso(std::string_view(text->data(), text->size()));
  if (!parsed) throw BadRequestException("Not an ISO 8601 date-time: " + std::string(text->c_str()));
  return *parsed;
}

}  // namespace vesk::host::queue
