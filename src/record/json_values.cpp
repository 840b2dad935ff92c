#include "record/json_values.hpp"

#include <boost/container/small_vector.hpp>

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

// The two values at one place, numbers compared by value, containers not looked into.
bool same_scalar(const json::Value& a, const json::Value& b) noexcept {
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
  if (a.is_array()) return a.get_array().size() == b.get_array().size();
  if (a.is_object()) return a.get_object().size() == b.get_object().size();
  return a == b;
}

}  // namespace

bool same_json(const json::Value& a, const json::Value& b) noexcept {
  if (!same_scalar(a, b)) return false;
  // Pairs of containers of equal size whose members are being compared, walked with a
  // stack of its own so that deep values cost heap, not stack.
  struct Open {
    const json::Value* a;
    const json::Value* b;
    std::size_t next = 0;
  };
  boost::container::small_vector<Open, 16> open;
  if (a.is_array() || a.is_object()) open.push_back({&a, &b});
  while (!open.empty()) {
    Open& top = open.back();
    const std::size_t i = top.next++;
    const json::Value* x = nullptr;
    const json::Value* y = nullptr;
    if (const json::Array* items = top.a->if_array()) {
      if (i == items->size()) {
        open.pop_back();
        continue;
      }
      x = &(*items)[i];
      y = &top.b->get_array()[i];
    } else {
      const json::Object& members = top.a->get_object();
      if (i == members.size()) {
        open.pop_back();
        continue;
      }
      const auto& member = members.begin()[i];
      x = &member.value();
      y = top.b->get_object().if_contains(member.key());
      if (y == nullptr) return false;
    }
    if (!same_scalar(*x, *y)) return false;
    if (x->is_array() || x->is_object()) open.push_back({x, y});
  }
  return true;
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
