#include "record/json_values.hpp"

#include <charconv>
#include <cmath>

namespace vesk::record {
namespace {

bool is_number(const json::Value& v) noexcept { return v.is_int64() || v.is_uint64() || v.is_double(); }

std::string double_repr(double d) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  std::string text(buffer, end);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

bool same_json(const json::Value& a, const json::Value& b) noexcept {
  if (is_number(a) && is_number(b)) {
    if (a.is_double() || b.is_double()) {
      const double x = a.is_double() ? a.get_double() : (a.is_int64() ? double(a.get_int64()) : double(a.get_uint64()));
      const double y = b.is_double() ? b.get_double() : (b.is_int64() ? double(b.get_int64()) : double(b.get_uint64()));
      return x == y;
    }
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    const auto& s = a.is_int64() ? a : b;
    const auto& u = a.is_int64() ? b : a;
    return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_json(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& item : x) {
      const auto* other = y.if_contains(item.key());
      if (other == nullptr || !same_json(item.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::string repr(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64: return std::to_string(value.get_int64());
    case boost::json::kind::uint64: return std::to_string(value.get_uint64());
    case boost::json::kind::double_: return double_repr(value.get_double());
    case boost::json::kind::string: return "'" + std::string(value.get_string()) + "'";
    case boost::json::kind::bool_: return value.get_bool() ? "True" : "False";
    case boost::json::kind::null: return "None";
    default: return json::dump(value);
  }
}

std::string python_type_name(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "int";
    case boost::json::kind::double_: return "float";
    case boost::json::kind::string: return "str";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::null: return "NoneType";
    case boost::json::kind::array: return "list";
    case boost::json::kind::object: return "dict";
  }
  return "object";
}

}  // namespace vesk::record
