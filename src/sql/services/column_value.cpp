#include "sql/services/column_value.hpp"

#include "host/crypto/base64.hpp"
#include "utils/hex_digit.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace vesk::sql::services {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class T>
json::Value number_or_text(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) return json::Value(value);
  return json::Value(text);
}

json::Value float_value(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return json::Value(text);
  // JSON has no NaN or infinities (from_chars reads them): the answer must
  // stay JSON for every reader, so they are null, as most JSON writers do.
  if (!std::isfinite(value)) return json::Value(nullptr);
  return json::Value(value);
}

// A UTC offset of whole hours ("+02") written the ISO way ("+02:00"). The
// offset, when there is one, is the last sign behind the time's digits.
std::string with_full_offset(std::string text, std::size_t time_start) {
  const auto sign = text.find_last_of("+-");
  if (sign == std::string::npos || sign <= time_start) return text;
  const std::string_view offset = std::string_view(text).substr(sign + 1);
  if (offset.size() == 2 && is_digit(offset[0]) && is_digit(offset[1])) text += ":00";
  return text;
}

std::string iso_timestamp(std::string_view text) {
  std::string out(text);
  // "2024-02-03 04:05:06" -> "2024-02-03T04:05:06"; special values
  // ("infinity") and era suffixes pass as written.
  if (out.size() > 11 && out[10] == ' ' && is_digit(out[11])) {
    out[10] = 'T';
    return with_full_offset(std::move(out), 11);
  }
  return out;
}

json::Value hex_bytes(std::string_view text) {
  if (text.size() < 2 || text.substr(0, 2) != "\\x" || text.size() % 2 != 0) return json::Value(text);
  std::string bytes;
  bytes.reserve((text.size() - 2) / 2);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    const int high = utils::hex_digit_value(text[i]);
    const int low = utils::hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) return json::Value(text);
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return json::Value(host::crypto::base64_encode(bytes));
}

}  // namespace

json::Value column_value(ColumnKind kind, std::string_view text) {
  switch (kind) {
    case ColumnKind::kInteger:
      return number_or_text<std::int64_t>(text);
    case ColumnKind::kUnsigned:
      return number_or_text<std::uint64_t>(text);
    case ColumnKind::kFloat:
      return float_value(text);
    case ColumnKind::kBoolean:
      if (text == "t" || text == "1") return json::Value(true);
      if (text == "f" || text == "0") return json::Value(false);
      return json::Value(text);
    case ColumnKind::kBytes:
      return json::Value(host::crypto::base64_encode(text));
    case ColumnKind::kHexBytes:
      return hex_bytes(text);
    case ColumnKind::kTime:
      return json::Value(with_full_offset(std::string(text), 0));
    case ColumnKind::kTimestamp:
      return json::Value(iso_timestamp(text));
    case ColumnKind::kJson:
      try {
        return json::parse(text);
      } catch (const json::ParseError&) {
        return json::Value(text);
      }
    case ColumnKind::kDate:
    case ColumnKind::kDecimal:
    case ColumnKind::kText:
      break;
  }
  return json::Value(text);
}

}  // namespace vesk::sql::services
