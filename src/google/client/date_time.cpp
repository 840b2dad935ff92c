#include "google/client/date_time.hpp"

#include <cstdio>

namespace vesk::google::client {
namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::minutes;

std::string two_digits_time(Micros reading) {
  const auto day = std::chrono::floor<days>(reading);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<microseconds> clock{reading - day};
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()));
  std::string out = buffer;
  if (const long us = static_cast<long>(clock.subseconds().count()); us != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06ld", us);
    out += buffer;
  }
  return out;
}

}  // namespace

std::string format_utc_naive(TimePoint instant) {
  return two_digits_time(std::chrono::floor<microseconds>(instant));
}

std::string format_with_offset(TimePoint instant, minutes offset) {
  std::string out = two_digits_time(std::chrono::floor<microseconds>(instant) + offset);
  const long total = static_cast<long>(offset.count());
  const long size = total < 0 ? -total : total;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", total < 0 ? '-' : '+', size / 60, size % 60);
  return out + buffer;
}

}  // namespace vesk::google::client
